/*
 * Appends events to a file as one JSON object per line, each stamped with the milliseconds since
 * start_ and flushed at once so that a reader can follow along. An empty path leaves the file
 * closed and turns recording off.
 */
#include "test_hub/record.hpp"

namespace velnor::test_hub {

Record::Record(const std::string& path) {
    if (!path.empty())
        out_.open(path, std::ios::app);
}

std::int64_t Record::elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

void Record::write(std::uint64_t conn, std::string_view event,
                   const std::function<void(json::Writer&)>& fields) {
    // With no file open, fields is never called, so callers cannot rely on its side effects.
    if (!out_.is_open())
        return;
    json::Writer w;
    w.begin_object();
    w.member("ms", elapsed_ms());
    w.member("conn", conn);
    w.member("event", event);
    if (fields)
        fields(w);
    w.end_object();
    std::string line = w.take();
    line += '\n';
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

}  // namespace velnor::test_hub
