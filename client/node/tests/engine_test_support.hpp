// Helpers of the engine and probe tests: a runtime per call, a folder of
// stand-in engines with its pin list, the stand-ins' record files, a log
// capture, and a free loopback port.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "child_process.hpp"
#include "pool/engine/binaries.hpp"
#include "protocol/crypto.hpp"
#include "runtime/runtime.hpp"
#include "test_ports.hpp"

namespace velnor::testing {

namespace fs = std::filesystem;

// Runs `main` on a fresh four-thread runtime, as the node would.
template <typename T>
T run_async(boost::asio::awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 4});
    if (!built) {
        ADD_FAILURE() << "Failed building the Runtime: " << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string sha256_hex_of(const fs::path& p) {
    return crypto::sha256_hex(read_text(p));
}

// A port on 127.0.0.1 reserved for this test process (test_ports.hpp).
inline unsigned short free_port() {
    return reserve_port();
}

// Whether something accepts connections on host:port now.
inline bool can_connect(const std::string& host, unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(host), port}, ec);
    return !ec;
}

// Copies of the stand-ins named as the real engines, in `engines` inside a
// temporary folder, with a SHA256SUMS that pins both.
struct EngineFolder {
    TempDir dir;
    fs::path engines = dir.path / "engines";
    fs::path llama_server = engines / "llama-server";
    fs::path rpc_server = engines / "rpc-server";

    explicit EngineFolder(bool pinned = true) {
        fs::create_directories(engines);
        fs::copy_file(bin_dir() / "fake-llama-server", llama_server);
        fs::copy_file(bin_dir() / "fake-rpc-server", rpc_server);
        if (pinned) {
            write_text(engines / "SHA256SUMS", sha256_hex_of(llama_server) + "  llama-server\n" +
                                                   sha256_hex_of(rpc_server) + "  rpc-server\n");
        }
    }

    // Settings of one stand-in (see tests/standins/standin.hpp).
    static void control(const fs::path& program, const std::map<std::string, std::string>& s) {
        std::string text;
        for (const auto& [k, v] : s) {
            text += k + "=" + v + "\n";
        }
        write_text(program.string() + ".control", text);
    }

    node::pool::engine::EngineBinaries resolve() const {
        auto found = node::pool::engine::resolve_engines(engines.string(), {});
        EXPECT_TRUE(found) << (found ? "" : found.error());
        return found ? *found : node::pool::engine::EngineBinaries{};
    }
};

// What a stand-in wrote with FAKE_RECORD.
struct Record {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int pdeathsig = -1;
    int nice = -100;
};

// Waits (up to `limit`) for the record file and reads it.
inline std::optional<Record> read_record(
    const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(p)) {
        return std::nullopt;
    }
    Record r;
    std::istringstream in(read_text(p));
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        if (kind == "arg") {
            r.args.push_back(value);
        } else if (kind == "env") {
            const auto eq = value.find('=');
            r.env[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (kind == "pdeathsig") {
            r.pdeathsig = std::stoi(value);
        } else if (kind == "nice") {
            r.nice = std::stoi(value);
        }
    }
    return r;
}

// Installs a logger that keeps every line (info and above) for the test;
// the normal logger comes back when it goes.
class LogCapture {
  public:
    LogCapture() {
        log::init(log::Config{"", false, [this](std::string_view line) {
                                  std::lock_guard lock(mutex_);
                                  lines_.emplace_back(line);
                              }});
    }
    ~LogCapture() { log::init(log::Config{}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that contain every one of `parts`.
    std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            bool all = true;
            for (auto p : parts) {
                all = all && l.find(p) != std::string::npos;
            }
            if (all) {
                out.push_back(l);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velnor::testing
