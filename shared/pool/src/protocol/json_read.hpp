// Reading JSON text into a Value.
//
// Faults carry the texts and positions our peers already know from the hub's
// and the tray app's JSON readers: "EOF while parsing a value at line 1 column 0",
// "trailing characters at line 1 column 4", and so on. A position is the line
// counted from 1 and the number of bytes between the start of that line and
// the place where the reader stood when it gave up (so a fault found while
// looking at the next byte names that byte's 1-based column, and a fault found
// after a value names the column of the value's last byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json_value.hpp"

namespace velnor::json {

// How a fault is classed: the text ended early, the text is not JSON, or the
// JSON does not fit the record it was read into. HTTP bodies answer 400 for
// the first two and 422 for the third.
enum class ErrorCategory : std::uint8_t { eof, syntax, data };

struct Error {
    ErrorCategory category = ErrorCategory::data;
    std::string message;  // the sentence, e.g. "missing field `type`"
    // Where in the record the fault lies, e.g. "disk_pct", "peers[2].addr";
    // empty when the fault belongs to the top-level value itself.
    std::string path;
    std::size_t line = 0;  // 0: no position known
    std::size_t column = 0;

    bool has_position() const noexcept { return line != 0; }
    // The sentence with " at line {} column {}" when a position is known.
    std::string text() const;
    // text() behind "{path}: " when the fault lies inside a member.
    std::string text_with_path() const;

    friend bool operator==(const Error&, const Error&) = default;
};

struct Position {
    std::size_t line;
    std::size_t column;
};

// The position of the reader standing at byte `offset` of `text`.
Position position_of(std::string_view text, std::size_t offset);

// Objects and arrays nest at most this deep, the outermost counted.
inline constexpr std::size_t max_depth = 127;

// Syntax sentences that other modules also produce.
inline constexpr std::string_view trailing_characters = "trailing characters";

// One value read from the start of a text, as far as it could be read.
//
// When the text breaks off, `root` still holds everything read before the
// fault: the arrays and objects that were open are marked truncated, and a
// scalar or member value that failed is a cut value. The record mapper walks
// this partial tree so that a fault in a member that stands before the
// syntax fault is reported first, as a reader that maps while it scans would.
struct Draft {
    Value root;
    std::optional<Error> fault;  // the syntax fault, if any
    std::size_t end = 0;         // offset just past the value when there is no fault
};
Draft read_draft(std::string_view text);

// A fault when anything other than JSON white space stands from `offset` on.
std::optional<Error> check_end(std::string_view text, std::size_t offset);

// One whole JSON text: a value with only white space around it. The result
// keeps its source offsets. Objects keep every member, repeated names included.
Result<Value, Error> parse(std::string_view text);

}  // namespace velnor::json
