// The test hub's record: one JSON object per line for everything that
// crosses the wire and every decision the hub takes, with the milliseconds
// since the hub started (a monotonic clock) and the connection number.
//
//   {"ms":1532,"conn":2,"event":"received","kind":"text","type":"hello","msg":{...}}
//
// Each line is written whole and flushed at once, so a reader polling the
// file sees complete lines only (a last line without its line end is still
// being written).
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace velnor::test_hub {

class Record {
  public:
    // No file when `path` is empty.
    explicit Record(const std::string& path);

    // Writes ms, conn and event, then the members `fields` adds.
    void write(std::uint64_t conn, std::string_view event,
               const std::function<void(json::Writer&)>& fields = {});

    std::int64_t elapsed_ms() const;

  private:
    std::ofstream out_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace velnor::test_hub
