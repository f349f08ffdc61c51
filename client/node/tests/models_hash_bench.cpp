// Hashing speed of the model store next to OpenSSL's own tool.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target models_hash_bench
//   build-rel/bin/models_hash_bench [FILE | -] [GIB]
//
// Hashes FILE (without one, or with "-": a file of GIB gibibytes, 4 by
// default, written with random bytes into the temporary folder and removed
// afterwards) with the store's sha256_file_hex, then runs
// `openssl dgst -sha256` on the same file, and prints both digests and rates.
// Each is run twice and the faster run counts, so both read from the page
// cache. Not run by ctest. Use a Release build without sanitizers for the
// real figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pool/models/hashing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    fs::path file;
    bool made = false;
    double gib = 4;
    if (argc > 2)
        gib = std::atof(argv[2]);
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

    std::string ours;
    Clock::duration best_ours = Clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        const auto start = Clock::now();
        auto digest = velnor::node::pool::models::sha256_file_hex(file);
        const auto took = Clock::now() - start;
        if (!digest) {
            std::cerr << "hashing failed\n";
            return 1;
        }
        ours = *digest;
        best_ours = std::min(best_ours, took);
    }

    std::string theirs;
    Clock::duration best_theirs = Clock::duration::max();
    const std::string command = fmt::format("openssl dgst -sha256 -r '{}'", file.string());
    for (int run = 0; run < 2; ++run) {
        const auto start = Clock::now();
        FILE* p = ::popen(command.c_str(), "r");
        char line[256] = {};
        const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
        const int status = p != nullptr ? ::pclose(p) : -1;
        const auto took = Clock::now() - start;
        if (!read || status != 0) {
            std::cerr << "openssl dgst failed\n";
            return 1;
        }
        theirs = std::string(line).substr(0, 64);
        best_theirs = std::min(best_theirs, took);
    }

    std::cout << fmt::format("file            {} ({:.2f} GiB)\n", file.string(),
                             static_cast<double>(size) / 1073741824.0);
    std::cout << fmt::format("store           {}  {:.2f} GiB/s\n", ours, rate_gib(size, best_ours));
    std::cout << fmt::format("openssl dgst    {}  {:.2f} GiB/s\n", theirs,
                             rate_gib(size, best_theirs));
    std::cout << fmt::format("store / openssl {:.1f}%\n",
                             100.0 * rate_gib(size, best_ours) / rate_gib(size, best_theirs));
    if (made)
        fs::remove(file);
    return ours == theirs ? 0 : 1;
}
