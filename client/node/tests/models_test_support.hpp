// Shared by the model store tests: a runtime to run a task on, a thread-safe
// log capture, a stand-in volume for the disk budget, test files with their
// digests, and the loopback file server program (file_server_client.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "child_process.hpp"
#include "file_server_client.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/store.hpp"
#include "protocol/crypto.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::models::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `main` on a fresh runtime with four event threads and a blocking pool
// large enough for a few transfers at once.
template <typename T>
T run_async(boost::asio::awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 8});
    if (!built) {
        ADD_FAILURE() << "Failed building the Runtime: " << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

// Every log line while alive, from any thread.
class LogCapture {
  public:
    LogCapture() {
        // VELNOR_TEST_LOG=1 also prints every line, for a look at a failing test.
        const bool echo = std::getenv("VELNOR_TEST_LOG") != nullptr;
        log::init(log::Config{"velnor_node=debug", false, [this, echo](std::string_view line) {
                                  std::lock_guard lock(mutex_);
                                  lines_.emplace_back(line);
                                  if (echo)
                                      std::fwrite(line.data(), 1, line.size(), stderr);
                              }});
    }
    ~LogCapture() { log::init(log::Config{}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that contain `text`.
    std::vector<std::string> with(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& text) const { return with(text).size(); }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One volume mounted at `mount` with the given sizes, which a store opened
// with its limits sees instead of the machine's disks. Outlives those stores.
class FakeVolume {
  public:
    FakeVolume(const fs::path& mount, std::uint64_t total, std::uint64_t free)
        : mount_(fs::canonical(mount)), total_(total), free_(free) {}

    DiskLister lister() {
        return [this] {
            if (!present_.load())
                return std::vector<platform::DiskInfo>{};
            return std::vector<platform::DiskInfo>{
                platform::DiskInfo{mount_, total_.load(), free_.load()}};
        };
    }
    // A fresh record without limits that reads this volume.
    std::shared_ptr<StoreLimits> limits() { return make_store_limits(0, std::nullopt, lister()); }
    // Sizes of the volume (present again after remove()).
    void set(std::uint64_t total, std::uint64_t free) {
        total_ = total;
        free_ = free;
        present_ = true;
    }
    void remove() { present_ = false; }

  private:
    fs::path mount_;
    std::atomic<std::uint64_t> total_;
    std::atomic<std::uint64_t> free_;
    std::atomic<bool> present_{true};
};

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The text of a field in a log line: "gib=0.0234" gives "0.0234".
inline std::string field_of(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + name.size() + 2;
    return line.substr(from, line.find_first_of(" \n", from) - from);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sha_of(const std::string& bytes) {
    return crypto::sha256_hex(bytes);
}

using velnor::testing::FileServer;

}  // namespace velnor::node::pool::models::testing
