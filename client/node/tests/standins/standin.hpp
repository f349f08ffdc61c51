// Shared by the stand-in engine programs that the engine tests run in place
// of llama.cpp and nvidia-smi.
//
// Behaviour is chosen by settings: lines NAME=VALUE in a control file beside
// the program (its own path with ".control" added, so a test that copies the
// stand-in into an engines folder writes one there), overridden by
// environment variables of the same name. In values, "\n" stands for a line
// feed and "\\" for a backslash.
//
// Settings every stand-in understands:
//   FAKE_RECORD=path         write the arguments, the environment, the
//                            parent-death signal and the nice value to path
//                            (replaced atomically, so a reader sees all or
//                            nothing): lines "arg\t…", "env\tNAME=VALUE",
//                            "pdeathsig\tN", "nice\tN"
//   FAKE_EXIT_CODE=n         exit with status n ...
//   FAKE_EXIT_AFTER_MS=ms    ... after this long (at once when unset)
//   FAKE_LISTEN_DELAY_MS=ms  wait this long before listening
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT

namespace standin {

inline std::string unescape(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

class Settings {
  public:
    static Settings load() {
        Settings s;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            std::ifstream in(exe.string() + ".control");
            std::string line;
            while (std::getline(in, line)) {
                const auto eq = line.find('=');
                if (eq != std::string::npos) {
                    s.values_[line.substr(0, eq)] = unescape(line.substr(eq + 1));
                }
            }
        }
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (entry.rfind("FAKE_", 0) == 0 && eq != std::string::npos) {
                s.values_[entry.substr(0, eq)] = unescape(entry.substr(eq + 1));
            }
        }
        return s;
    }

    std::optional<std::string> get(const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::string text(const std::string& name, std::string fallback) const {
        return get(name).value_or(std::move(fallback));
    }
    std::optional<long long> number(const std::string& name) const {
        auto v = get(name);
        if (!v || v->empty()) {
            return std::nullopt;
        }
        return std::stoll(*v);
    }

  private:
    std::map<std::string, std::string> values_;
};

inline void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void record(const Settings& s, int argc, char** argv) {
    auto path = s.get("FAKE_RECORD");
    if (!path) {
        return;
    }
    std::ostringstream out;
    for (int i = 1; i < argc; ++i) {
        out << "arg\t" << argv[i] << "\n";
    }
    for (char** e = environ; *e != nullptr; ++e) {
        out << "env\t" << *e << "\n";
    }
    int sig = 0;
    ::prctl(PR_GET_PDEATHSIG, &sig);
    out << "pdeathsig\t" << sig << "\n";
    out << "nice\t" << ::getpriority(PRIO_PROCESS, 0) << "\n";
    const std::string tmp = *path + ".tmp";
    {
        std::ofstream f(tmp);
        f << out.str();
    }
    std::filesystem::rename(tmp, *path);
}

// Exits at once (no destructors, no leak report: other threads may still
// run) when FAKE_EXIT_CODE says so, or arranges it for later.
inline void schedule_exit(const Settings& s) {
    auto code = s.number("FAKE_EXIT_CODE");
    if (!code) {
        return;
    }
    const long long after = s.number("FAKE_EXIT_AFTER_MS").value_or(0);
    if (after <= 0) {
        std::fflush(nullptr);
        std::_Exit(static_cast<int>(*code));
    }
    std::thread([after, c = static_cast<int>(*code)] {
        sleep_ms(after);
        std::fflush(nullptr);
        std::_Exit(c);
    }).detach();
}

// The value after `flag` in the arguments, if any.
inline std::optional<std::string> arg_value(int argc, char** argv, const std::string& flag) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == flag) {
            return std::string(argv[i + 1]);
        }
    }
    return std::nullopt;
}

inline bool has_arg(int argc, char** argv, const std::string& flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == flag) {
            return true;
        }
    }
    return false;
}

}  // namespace standin
