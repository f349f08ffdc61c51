// Helpers of the tray's Qt tests: waiting on the event loop with a limit,
// the stand-in node's record, and free ports.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "protocol/json_read.hpp"
#include "test_ports.hpp"

namespace velnor::tray::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the event loop until `done` holds or the limit passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// A loopback port reserved for this test process (test_ports.hpp).
inline std::uint16_t free_port() {
    return velnor::testing::reserve_port();
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in node's record: one JSON object a line.
inline std::vector<json::Value> read_record(const fs::path& path) {
    std::vector<json::Value> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (auto v = json::parse(line))
            events.push_back(std::move(*v));
    }
    return events;
}

inline std::string member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// Requests of one method and path in the record.
inline std::vector<json::Value> requests(const fs::path& record, std::string_view method,
                                         std::string_view path) {
    std::vector<json::Value> out;
    for (auto& e : read_record(record)) {
        if (member(e, "method") == method && member(e, "path") == path)
            out.push_back(std::move(e));
    }
    return out;
}

inline std::size_t count_events(const fs::path& record, std::string_view event) {
    std::size_t n = 0;
    for (const auto& e : read_record(record))
        n += member(e, "event") == event;
    return n;
}

}  // namespace velnor::tray::testing
