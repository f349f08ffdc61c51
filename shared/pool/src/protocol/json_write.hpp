// Writing JSON text.
//
// Compact text has no white space at all; pretty text indents by two blanks,
// puts every member and element on its own line, writes ": " after a key,
// {} and [] for empty containers, and ends without a line end. Members are
// written in the order the caller gives them, so each record decides its own
// order; sorting by key is an option for generic documents.
//
// Numbers: integers as integers; floats in the shortest form that reads back
// to the same value of their width (5.0, 0.1, 1e21, 5e-324, -0.0), a float
// that is not finite as null. Strings escape \" \\ \n \r \t \b \f and other
// control characters as \u00XX; everything else is written as raw UTF-8.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/json_value.hpp"

namespace velnor::json {

enum class Style : std::uint8_t { compact, pretty };

struct WriteOptions {
    Style style = Style::compact;
    // Write object members in ascending byte order of their keys; of repeated
    // keys only the last is written.
    bool sort_keys = false;
};

// The shortest form of a finite double that reads back to it: plain decimal
// for magnitudes from 1e-5 up to below 1e16 (with ".0" on whole numbers),
// scientific otherwise ("1e21", "1.5e-7").
std::string format_f64(double d);
// The same for a float and its own precision (plain from 1e-6 up to below 1e13).
std::string format_f32(float f);
// `s` with the escapes above, between double quotes, appended to `out`.
void append_quoted(std::string& out, std::string_view s);

class Writer {
  public:
    explicit Writer(Style style = Style::compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member; its value follows with one of the calls below.
    void key(std::string_view k);

    void null_value();
    void bool_value(bool b);
    void uint_value(std::uint64_t u);
    void int_value(std::int64_t i);
    // Shortest f64 form; not finite: null.
    void double_value(double d);
    // Shortest f32 form (0.3f as 0.3); not finite: null. For the f64 widening
    // (0.3f as 0.30000001192092896) pass the float to double_value.
    void float_value(float f);
    void string_value(std::string_view s);
    void value(const Value& v, bool sort_keys = false);

    // One value of any of the types above: bool, integers, double, float,
    // texts, Value, and std::optional of these (none as null).
    template <class T>
    void put(const T& x);
    // key(k) and put(x).
    template <class T>
    void member(std::string_view k, const T& x) {
        key(k);
        put(x);
    }
    // A member that is left out when `x` holds no value.
    template <class T>
    void member_if(std::string_view k, const std::optional<T>& x) {
        if (x)
            member(k, *x);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent();

    std::string out_;
    Style style_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

template <class T>
void Writer::put(const T& x) {
    if constexpr (std::same_as<T, bool>) {
        bool_value(x);
    } else if constexpr (std::integral<T> && std::is_unsigned_v<T>) {
        uint_value(x);
    } else if constexpr (std::integral<T>) {
        if (x < 0)
            int_value(x);
        else
            uint_value(static_cast<std::uint64_t>(x));
    } else if constexpr (std::same_as<T, float>) {
        float_value(x);
    } else if constexpr (std::same_as<T, double>) {
        double_value(x);
    } else if constexpr (std::same_as<T, Value>) {
        value(x);
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
        string_value(x);
    } else if constexpr (requires {
                             x.has_value();
                             *x;
                         }) {
        if (x)
            put(*x);
        else
            null_value();
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

// The whole value as text.
std::string to_text(const Value& v, const WriteOptions& options = {});

}  // namespace velnor::json
