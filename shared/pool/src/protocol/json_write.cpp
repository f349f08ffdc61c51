/*
 * Turns values into JSON text, either call by call through Writer or as a whole tree through
 * to_text. Every value and key passes through before_value, which alone decides on commas, line
 * breaks and indentation. It works from two pieces of state: first_, a stack with one flag per
 * open container, and after_key_, set between a key and its value. Begin and end calls must
 * therefore pair up, and inside an object each value must follow its key. Floating-point numbers
 * are laid out by format_shortest from the digits std::to_chars yields.
 */
#include "protocol/json_write.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace velnor::json {

namespace {

// Lays out shortest digits the way the hub and the tray app print numbers.
// `plain_max` is the largest decimal exponent + 1 written without an exponent,
// `plain_min` the smallest exponent + 1 still written as 0.000ddd.
template <class F>
std::string format_shortest(F x, int plain_max, int plain_min) {
    assert(std::isfinite(x));
    if (x == 0)
        return std::signbit(x) ? "-0.0" : "0.0";
    // Scientific form with the fewest digits that read back: "-1.2345e+21".
    std::array<char, 64> buf{};
    // Without a precision, std::to_chars gives the fewest digits that read back in the type F
    // itself, so 0.3f yields the single digit 3 and not its longer double widening.
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // std::from_chars accepts a minus sign but no plus sign, so "+21" would fail and leave exp10
    // at 0.
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // The value is 0.digits × 10^kk.
    const int length = static_cast<int>(digits.size());
    // 1234.5 arrives as "1.2345e+03": digits 12345, length 5, kk = 4 and k = -1. A k of 0 or more
    // means a whole number that needs k more zeros.
    const int kk = exp10 + 1;
    const int k = kk - length;
    std::string out = sci.front() == '-' ? "-" : "";
    // 100.0 has the digit 1, kk = 3 and k = 2, which gives "1", "00" and ".0".
    if (k >= 0 && kk <= plain_max) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= plain_max) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > plain_min && kk <= 0) {
        // 0.00001 has kk = -4, so four zeros go between the point and the digit 1.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // The exponent counts from the first digit, hence kk - 1: 1e21 has kk = 22 and is written
        // "1e21", without a plus sign.
        out += digits.front();
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

std::string format_f64(double d) {
    return format_shortest(d, 16, -5);
}

std::string format_f32(float f) {
    return format_shortest(f, 13, -6);
}

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of multi-byte UTF-8 are 0x80 and up; where char is signed they would be negative
        // and be taken for control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Ordinary bytes are copied in runs. For a, line feed, b the run "a" is flushed at i = 1
        // and run becomes 2; the "b" is flushed after the loop.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(first_.size() * 2, ' ');
}

void Writer::before_value() {
    // The key has already written the comma and the indentation for this member, so its value
    // follows directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty())
        return;
    if (!first_.back())
        out_.push_back(',');
    if (style_ == Style::pretty)
        newline_indent();
    first_.back() = false;
}

void Writer::open(char bracket) {
    // Must come before the push: the comma and the flag belong to the enclosing container, not to
    // the new one.
    before_value();
    out_.push_back(bracket);
    first_.push_back(true);
}

void Writer::close(char bracket) {
    assert(!first_.empty() && !after_key_);
    const bool empty = first_.back();
    // Popped before indenting, because the depth is the size of first_ and the closing bracket
    // stands one level further out than the contents.
    first_.pop_back();
    if (style_ == Style::pretty && !empty)
        newline_indent();
    out_.push_back(bracket);
}

void Writer::begin_object() {
    open('{');
}

void Writer::end_object() {
    close('}');
}

void Writer::begin_array() {
    open('[');
}

void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view k) {
    assert(!first_.empty() && !after_key_);
    before_value();
    append_quoted(out_, k);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}

void Writer::bool_value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::uint_value(std::uint64_t u) {
    before_value();
    // The longest values, 2^64-1 and -2^63, take 20 characters, so the conversion cannot run out
    // of room.
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u);
    out_.append(buf.data(), r.ptr);
}

void Writer::int_value(std::int64_t i) {
    before_value();
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
    out_.append(buf.data(), r.ptr);
}

void Writer::double_value(double d) {
    // Tested before before_value, since null_value calls it itself and a second call could write a
    // second comma.
    if (!std::isfinite(d))
        return null_value();
    before_value();
    out_ += format_f64(d);
}

void Writer::float_value(float f) {
    if (!std::isfinite(f))
        return null_value();
    before_value();
    out_ += format_f32(f);
}

void Writer::string_value(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void Writer::value(const Value& v, bool sort_keys) {
    switch (v.kind()) {
        case Kind::null:
        // A value that failed to read has no content to write, so it takes the form of null.
        case Kind::cut:
            return null_value();
        case Kind::boolean:
            return bool_value(v.as_bool());
        case Kind::unsigned_integer:
            return uint_value(v.as_u64());
        case Kind::signed_integer:
            return int_value(v.as_i64());
        case Kind::floating:
            return double_value(v.as_f64());
        case Kind::string:
            return string_value(v.as_string());
        case Kind::array:
            begin_array();
            for (const Value& e : v.as_array())
                value(e, sort_keys);
            return end_array();
        case Kind::object: {
            begin_object();
            const Object& members = v.as_object();
            if (!sort_keys) {
                for (const Member& m : members) {
                    key(m.key);
                    value(m.value, sort_keys);
                }
                return end_object();
            }
            // Sorting pointers leaves the tree untouched and copies no members.
            std::vector<const Member*> order;
            order.reserve(members.size());
            for (const Member& m : members)
                order.push_back(&m);
            // The sort must be stable so that equal keys keep their order in the object. Members
            // b:1, a:2, b:3 become a:2, b:1, b:3, and the loop below writes a:2 and b:3.
            std::stable_sort(order.begin(), order.end(),
                             [](const Member* a, const Member* b) { return a->key < b->key; });
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
                    continue;  // a later member of the same name replaces this one
                key(order[i]->key);
                value(order[i]->value, sort_keys);
            }
            return end_object();
        }
    }
}

std::string to_text(const Value& v, const WriteOptions& options) {
    Writer w(options.style);
    w.value(v, options.sort_keys);
    return w.take();
}

}  // namespace velnor::json
