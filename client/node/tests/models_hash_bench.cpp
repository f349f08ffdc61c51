// Hashing speed of the model store next to OpenSSL's own tool.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j4 --target models_hash_bench
//   build-rel/bin/models_hash_bench [FILE | -] [GIB] [RUNS]
//
// Hashes FILE (without one, or with "-": a file of GIB gibibytes, 2 by
// default, written with random bytes into the temporary folder and removed
// afterwards) in fresh processes: the bench runs itself with --hash-once,
// which makes the store's sha256_file_hex hash the file once and exit, and
// runs `openssl dgst -sha256` on the same file. Each is timed as a whole
// process, RUNS times (7 by default), in turns, after one untimed run of each
// that leaves the file in the page cache; the medians' rates and their ratio
// are printed.
//
// Only the first hash of a process shows what a node pays: glibc serves the
// first large buffer of a process by mmap and, once that is freed, later ones
// from its heap, where they lie elsewhere on their pages. Repeats inside one
// process would measure the later kind. Not run by ctest. Use a Release build
// without sanitizers for the real figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pool/models/hashing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHashOnce = "--hash-once";

void write_random_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
    std::mt19937_64 rng(42);
    std::uint64_t left = bytes;
    while (left > 0) {
        for (auto& v : block)
            v = rng();
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

double rate_gib(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1073741824.0 / std::chrono::duration<double>(d).count();
}

std::string quoted(const fs::path& path) {
    return fmt::format("'{}'", path.string());
}

struct Timed {
    std::string digest;
    Clock::duration took{};
};

// Runs `command` to its end; the first 64 characters it prints and how long
// the whole process took. None when it fails.
std::optional<Timed> run_timed(const std::string& command) {
    const auto start = Clock::now();
    FILE* p = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    const int status = p != nullptr ? ::pclose(p) : -1;
    const auto took = Clock::now() - start;
    if (!read || status != 0)
        return std::nullopt;
    return Timed{std::string(line).substr(0, 64), took};
}

struct Series {
    std::string name;
    std::string command;
    std::vector<Clock::duration> runs;
    std::string digest;

    Clock::duration median() const {
        std::vector<Clock::duration> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// The child's side: one hash, the digest on standard output.
int hash_once(const fs::path& file) {
    auto digest = velnor::node::pool::models::sha256_file_hex(file);
    if (!digest) {
        std::cerr << "hashing failed: " << velnor::platform::display(digest.error()) << "\n";
        return 1;
    }
    std::cout << *digest << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kHashOnce)
        return hash_once(argv[2]);

    fs::path file;
    bool made = false;
    double gib = 2;
    int runs = 7;
    if (argc > 2)
        gib = std::atof(argv[2]);
    if (argc > 3)
        runs = std::max(1, std::atoi(argv[3]));
    if (argc > 1 && std::string(argv[1]) != "-") {
        file = argv[1];
    } else {
        file = fs::temp_directory_path() / "velnor-hash-bench.bin";
        const auto bytes = static_cast<std::uint64_t>(gib * 1073741824.0);
        std::cout << fmt::format("writing {:.1f} GiB of random bytes to {}\n", gib, file.string());
        write_random_file(file, bytes);
        made = true;
    }
    const std::uint64_t size = fs::file_size(file);
    const fs::path self = fs::absolute(argv[0]);

    std::vector<Series> series = {
        {"store", fmt::format("{} {} {}", quoted(self), kHashOnce, quoted(file)), {}, {}},
        {"openssl dgst", fmt::format("openssl dgst -sha256 -r {}", quoted(file)), {}, {}},
    };
    int status = 0;
    // Round 0 is untimed: it reads the file into the page cache and loads
    // both programs.
    for (int round = 0; round <= runs && status == 0; ++round) {
        for (Series& s : series) {
            auto timed = run_timed(s.command);
            if (!timed) {
                std::cerr << s.name << " failed\n";
                status = 1;
                break;
            }
            if (!s.digest.empty() && s.digest != timed->digest) {
                std::cerr << s.name << " gave two digests\n";
                status = 1;
            }
            s.digest = timed->digest;
            if (round > 0)
                s.runs.push_back(timed->took);
        }
    }
    if (status == 0) {
        std::cout << fmt::format("file            {} ({:.2f} GiB), median of {} fresh processes\n",
                                 file.string(), static_cast<double>(size) / 1073741824.0, runs);
        for (const Series& s : series) {
            std::string each;
            for (const auto& d : s.runs)
                each += fmt::format(" {:.2f}", rate_gib(size, d));
            std::cout << fmt::format("{:<15} {}  {:.2f} GiB/s  (runs:{})\n", s.name, s.digest,
                                     rate_gib(size, s.median()), each);
        }
        std::cout << fmt::format(
            "store / openssl {:.2f}\n",
            rate_gib(size, series[0].median()) / rate_gib(size, series[1].median()));
        if (series[0].digest != series[1].digest) {
            std::cerr << "the digests differ\n";
            status = 1;
        }
    }
    if (made)
        fs::remove(file);
    return status;
}
