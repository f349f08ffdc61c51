// Pieces of the diagnostic text of records, the form the session's error
// texts show a message in: `Release { generation: 5 }`,
// `Worker { mem_limit_bytes: 8, ram_bytes: 0, head_peer: None, layers: None }`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace velnor::protocol::debug {

// A text in double quotes with the escapes of text::debug_quote.
inline std::string of(const std::string& s) {
    return text::debug_quote(s);
}
inline std::string of(bool b) {
    return b ? "true" : "false";
}
inline std::string of(std::uint64_t u) {
    return std::to_string(u);
}
inline std::string of(std::uint32_t u) {
    return std::to_string(u);
}
inline std::string of(std::uint16_t u) {
    return std::to_string(u);
}
inline std::string of(std::uint8_t u) {
    return std::to_string(static_cast<unsigned>(u));
}
// Shortest form that reads back as the same float: 125.0, 0.3, 1e16, 1e-5, NaN, inf.
std::string of(float f);
std::string of(double d);

// `[a, b]` with each element in its own diagnostic text.
template <class T>
std::string of(const std::vector<T>& items);
// `None`, or `Some(...)`.
template <class T>
std::string of(const std::optional<T>& item);

// Records render through their own debug_text overload (found by ADL).
template <class T>
requires requires(const T& t) {
    debug_text(t);
}
std::string of(const T& record) {
    return debug_text(record);
}

template <class T>
std::string of(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += of(items[i]);
    }
    out += ']';
    return out;
}

template <class T>
std::string of(const std::optional<T>& item) {
    return item ? "Some(" + of(*item) + ")" : std::string("None");
}

// Builds `Name { a: 1, b: "x" }`; a record without members is just `Name`.
class Fields {
  public:
    explicit Fields(std::string_view name) : out_(name) {}

    template <class T>
    Fields& field(std::string_view name, const T& value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += of(value);
        return *this;
    }
    std::string done() {
        if (!first_)
            out_ += " }";
        return std::move(out_);
    }

  private:
    std::string out_;
    bool first_ = true;
};

}  // namespace velnor::protocol::debug
