// Lenient reading of the node's status document: a key path is followed
// object by object, and a value counts only in the type its use expects.
// Anything missing or of another JSON type reads as absent, so no rendering
// ever fails on what the node sends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_value.hpp"

namespace velnor::tray {

using Path = std::initializer_list<std::string_view>;

// The value at the path, or null when a key is missing or a step is not an
// object. A null `doc` reads as all-absent.
const json::Value* read_at(const json::Value* doc, Path path);

// JSON true or false.
std::optional<bool> read_flag(const json::Value* doc, Path path);
// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> read_count(const json::Value* doc, Path path);
// Any JSON number, as a double.
std::optional<double> read_number(const json::Value* doc, Path path);
// A JSON string.
std::optional<std::string> read_text(const json::Value* doc, Path path);
const json::Value* read_object(const json::Value* doc, Path path);
const json::Value* read_array(const json::Value* doc, Path path);

// A signed 64-bit integer: an unsigned one up to 2^63-1 or a negative one.
std::optional<std::int64_t> read_i64(const json::Value* doc, Path path);

}  // namespace velnor::tray
