/*
 * Looks up values in a parsed JSON document by key path. Every typed reader goes through read_at
 * and then tests the kind before converting, so a wrong type gives an empty result. Pointers
 * returned here lead into the caller's document and must not outlive it, while flags, numbers and
 * texts are returned as values.
 */
#include "core/reading.hpp"

#include <limits>

namespace velnor::tray {

const json::Value* read_at(const json::Value* doc, Path path) {
    const json::Value* at = doc;
    for (std::string_view key : path) {
        // Checked at the start of each step, so this catches a null document as well as a key the
        // previous step did not find. An empty path skips the loop and returns the document
        // itself.
        if (at == nullptr || !at->is_object())
            return nullptr;
        at = at->find(key);
    }
    return at;
}

std::optional<bool> read_flag(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    if (v == nullptr || !v->is_bool())
        return std::nullopt;
    return v->as_bool();
}

std::optional<std::uint64_t> read_count(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    if (v == nullptr || v->kind() != json::Kind::unsigned_integer)
        return std::nullopt;
    return v->as_u64();
}

std::optional<double> read_number(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    if (v == nullptr || !v->is_number())
        return std::nullopt;
    return v->number();
}

std::optional<std::string> read_text(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    if (v == nullptr || !v->is_string())
        return std::nullopt;
    return v->as_string();
}

const json::Value* read_object(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    return v != nullptr && v->is_object() ? v : nullptr;
}

const json::Value* read_array(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    return v != nullptr && v->is_array() ? v : nullptr;
}

std::optional<std::int64_t> read_i64(const json::Value* doc, Path path) {
    const json::Value* v = read_at(doc, path);
    if (v == nullptr)
        return std::nullopt;
    if (v->kind() == json::Kind::signed_integer)
        return v->as_i64();
    // The bound is tested before the cast: 9223372036854775807 passes, while 9223372036854775808
    // reads as absent instead of turning negative.
    if (v->kind() == json::Kind::unsigned_integer &&
        v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->as_u64());
    return std::nullopt;
}

}  // namespace velnor::tray
