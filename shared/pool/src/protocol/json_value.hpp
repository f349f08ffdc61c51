// A JSON value as the node keeps it: numbers stay what they were written as
// (unsigned integer, negative integer or floating point), and an object is an
// ordered list of members in which a repeated name stays visible, so the record
// mapper can refuse duplicates and report faults in the order of the text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velnor::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // a whole number written without sign, fraction or exponent, up to 2^64-1
    signed_integer,    // a negative whole number down to -2^63 (never zero or positive)
    floating,          // anything else that is a number, "-0" included
    string,
    array,
    object,
    // A value whose text failed to read. It appears only in the partial tree
    // that a failed read leaves for the record mapper (see json_read.hpp).
    cut,
};

class Value {
  public:
    static constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

    // The constructors are defined below `Member`: a variant holding
    // std::vector<Member> needs Member complete wherever it is built.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;  // NOLINT: implicit by design
    Value(bool b) noexcept;          // NOLINT
    // Non-negative integers are kept unsigned whatever their C++ type, so that
    // 5 built from an int and 5 read from text compare equal.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
    noexcept;                  // NOLINT
    Value(double d) noexcept;  // NOLINT
    // A single-precision number must say how it is written: from_f32 widens it.
    Value(float) = delete;
    Value(std::string s);       // NOLINT
    Value(std::string_view s);  // NOLINT
    Value(const char* s);       // NOLINT
    Value(Array a);             // NOLINT
    Value(Object o);            // NOLINT

    // The f64 widening of an f32: 0.3f is kept (and written) as 0.30000001192092896.
    static Value from_f32(float f) noexcept;
    static Value array();
    static Value object();

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_number() const noexcept {
        return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer ||
               kind() == Kind::floating;
    }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Accessors assert the kind.
    bool as_bool() const;
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    double as_f64() const;
    // Any number as a double (integers converted).
    double number() const;
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // The first member of that name, or null when there is none or this is no object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sets a member of an object: replaces the value of the first member of
    // that name, or appends a member. Returns the stored value.
    Value& set(std::string_view key, Value v);
    // Appends a member even when the name is already present.
    Value& append(std::string_view key, Value v);
    // Appends an element to an array.
    Value& push_back(Value v);

    // Where the value stood in the text it was read from: the offset of its
    // first byte and the offset just past its last byte; no_offset for values
    // built in code or copied out of a tagged record's content.
    std::size_t begin_offset() const noexcept { return begin_; }
    std::size_t end_offset() const noexcept { return end_; }
    bool has_offsets() const noexcept { return begin_ != no_offset; }
    void set_offsets(std::size_t begin, std::size_t end) noexcept {
        begin_ = begin;
        end_ = end;
    }
    // A copy without source offsets, recursively.
    Value without_offsets() const;

    // An array or object whose text broke off inside it (partial trees only).
    bool truncated() const noexcept { return truncated_; }
    void set_truncated(bool t) noexcept { truncated_ = t; }
    bool is_cut() const noexcept { return kind() == Kind::cut; }
    static Value cut();

    // Equal kinds and contents; offsets are not compared. Members compare in order.
    friend bool operator==(const Value& a, const Value& b);

  private:
    struct Cut {
        friend bool operator==(Cut, Cut) { return true; }
    };
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object, Cut>
        data_;
    std::size_t begin_ = no_offset;
    std::size_t end_ = no_offset;
    bool truncated_ = false;
};

struct Member {
    std::string key;
    Value value;
    // Offset just past the closing quote of the key in the source text.
    std::size_t key_end = Value::no_offset;

    friend bool operator==(const Member& a, const Member& b) {
        return a.key == b.key && a.value == b.value;
    }
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline Value::Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
        if (i < 0) {
            data_ = static_cast<std::int64_t>(i);
            return;
        }
    }
    data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value Value::from_f32(float f) noexcept {
    return Value(static_cast<double>(f));
}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}

}  // namespace velnor::json
