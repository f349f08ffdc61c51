/*
 * Reads JSON text by recursive descent into a Value tree and reports the first fault with its
 * category, line and column. parse runs read_draft, which starts a Parser at depth 0, and then has
 * check_end look at what follows the value. Inside the Parser, value picks a reader from the next
 * byte that is not white space, and array and object call value again for what they hold. The
 * readers share one cursor, which only moves forward, and one fault slot; a false return means the
 * slot is filled and is passed straight up. Byte offsets become lines and columns only when a
 * fault is built.
 */
#include "protocol/json_read.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::json {

namespace {

// The reader's own sentences. They are part of what peers see in error
// answers, so they stay exactly as other JSON readers of the system word them.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

// Turns a byte offset into the line and column of an Error. The path stays empty here, since the
// reader does not track which member it is in.
Error make_error(std::string_view text, std::string_view message, std::size_t offset) {
    const Position p = position_of(text, offset);
    // The category follows from the sentence itself: a message that begins with "EOF" is classed
    // as eof, any other as syntax. Rewording one of the eof_ constants would therefore also change
    // how its faults are classed.
    const bool eof = message.starts_with("EOF");
    return Error{eof ? ErrorCategory::eof : ErrorCategory::syntax,
                 std::string(message),
                 {},
                 p.line,
                 p.column};
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters.
constexpr auto string_stops = [] {
    // Indexed by byte value, so the scan in Parser::string needs one lookup per byte. Bytes from
    // 0x80 up stay false and pass through as part of the run.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// A recursive-descent reader. Recursion is bounded by max_depth, so the stack
// stays small whatever the input. Every method returns false after recording
// the first fault; the value it was filling is left partial (see Draft).
class Parser {
  public:
    // Keeps only a view, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // depth is the number of arrays and objects already open around the value, 0 for the outermost
    // one.
    bool value(Value& out, std::size_t depth);
    std::size_t offset() const { return i_; }
    // Valid only after a method has returned false, because it dereferences the fault without a
    // check; it moves the fault out, so call it once.
    Error take_fault() { return std::move(*fault_); }

  private:
    // Fault at the reader's place: after the bytes consumed so far.
    bool fail_here(std::string_view message) { return fail_at(message, i_); }
    // Fault found while looking at the next, unconsumed byte.
    bool fail_peek(std::string_view message) {
        // Counts the unconsumed byte in, so its 1-based column is reported: in "[1 2]" the cursor
        // stands at offset 3 before the 2 and the fault names column 4. At the end of the text
        // there is no such byte, and the offset stays at the size.
        return fail_at(message, std::min(s_.size(), i_ + 1));
    }
    // Always returns false, so that a caller can record the fault and leave in one return
    // statement.
    bool fail_at(std::string_view message, std::size_t offset) {
        fault_ = make_error(s_, message, offset);
        return false;
    }

    // The next byte after white space, or -1 at the end of the text.
    int peek_after_ws() {
        // The white space is consumed for good, but the byte returned is not; the caller advances
        // past it once it has accepted it.
        while (i_ < s_.size() && is_ws(s_[i_]))
            ++i_;
        // The cast keeps bytes from 0x80 up positive. Without it, byte 0xFF could come out as -1
        // where char is signed and pass for the end of the text.
        return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
    }

    bool ident(std::string_view rest);
    bool number(Value& out, bool positive);
    bool string(std::string& out);
    bool escape(std::string& out);
    bool hex4(std::uint16_t& out);
    bool array(Value& out, std::size_t depth);
    bool object(Value& out, std::size_t depth);

    std::string_view s_;
    // Offset of the next unread byte. It never exceeds s_.size(), which the unsigned subtraction
    // in hex4 relies on.
    std::size_t i_ = 0;
    std::optional<Error> fault_;
};

// Dispatches on the first byte of the value. A scalar that fails leaves a cut value in out, while
// a failed array or object keeps what it had gathered.
bool Parser::value(Value& out, std::size_t depth) {
    const int c = peek_after_ws();
    // Taken after the white space is skipped, so the value's source range starts at its own first
    // byte.
    const std::size_t begin = i_;
    bool ok = false;
    switch (c) {
        case -1:
            out = Value::cut();
            return fail_peek(eof_value);
        case 'n':
            ++i_;
            ok = ident("ull");
            out = ok ? Value(nullptr) : Value::cut();
            break;
        case 't':
            ++i_;
            ok = ident("rue");
            out = ok ? Value(true) : Value::cut();
            break;
        case 'f':
            ++i_;
            ok = ident("alse");
            out = ok ? Value(false) : Value::cut();
            break;
        case '-':
            ++i_;
            ok = number(out, false);
            break;
        case '"': {
            ++i_;
            std::string s;
            ok = string(s);
            out = ok ? Value(std::move(s)) : Value::cut();
            break;
        }
        case '[':
            // With max_depth at 127, the 127th nested bracket arrives with depth 126 and passes;
            // the 128th arrives with depth 127 and fails. The check comes before the bracket is
            // consumed, so fail_peek names the bracket's own column.
            if (depth + 1 > max_depth) {
                out = Value::cut();
                return fail_peek(recursion_limit);
            }
            ++i_;
            ok = array(out, depth + 1);
            break;
        case '{':
            if (depth + 1 > max_depth) {
                out = Value::cut();
                return fail_peek(recursion_limit);
            }
            ++i_;
            ok = object(out, depth + 1);
            break;
        default:
            if (is_digit(static_cast<char>(c))) {
                // The first digit is left unconsumed here, whereas the minus case has already
                // stepped over the sign; number relies on this difference to find where the
                // literal starts.
                ok = number(out, true);
                break;
            }
            out = Value::cut();
            return fail_peek(expected_value);
    }
    // Also reached when a reader failed, in which case the range ends where that reader stopped.
    // The cases that return early leave the offsets unset.
    out.set_offsets(begin, i_);
    return ok;
}

// Matches the rest of a literal whose first letter is already consumed. The mismatching byte is
// consumed before the fault, so "nux" is reported at column 3. Nothing after the literal is looked
// at: in "nullx" the x is left for the caller to reject.
bool Parser::ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ == s_.size())
            return fail_here(eof_value);
        if (s_[i_++] != expected)
            return fail_here(expected_ident);
    }
    return true;
}

// Checks the JSON grammar by hand first, noting where the integer and fraction digits lie, and
// only then converts. Integers that fit become 64-bit integers, unsigned without a sign and signed
// with one; the rest become double.
bool Parser::number(Value& out, bool positive) {
    // Set up front, so that each failing return below leaves a cut value behind.
    out = Value::cut();
    const std::size_t start = positive ? i_ : i_ - 1;  // with the minus sign
    const std::size_t int_begin = i_;
    if (i_ == s_.size())
        return fail_here(eof_value);
    const char first = s_[i_++];
    if (first == '0') {
        // JSON allows no leading zeros, so "01" fails at the 1, in column 2.
        if (i_ < s_.size() && is_digit(s_[i_]))
            return fail_peek(invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (i_ < s_.size() && is_digit(s_[i_]))
            ++i_;
    } else {
        return fail_here(invalid_number);
    }
    const std::size_t int_end = i_;
    std::size_t frac_begin = i_;
    std::size_t frac_end = i_;
    bool is_float = false;
    std::int64_t exponent = 0;
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        frac_begin = i_;
        while (i_ < s_.size() && is_digit(s_[i_]))
            ++i_;
        frac_end = i_;
        // A point needs at least one digit after it: "12." ends early at column 3, while "12.x" is
        // an invalid number at column 4.
        if (frac_end == frac_begin)
            return fail_peek(i_ == s_.size() ? eof_value : invalid_number);
        is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        bool negative_exponent = false;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
            negative_exponent = s_[i_++] == '-';
        if (i_ == s_.size())
            return fail_here(eof_value);
        // The byte is consumed before the fault is raised, so fail_here already names its column.
        if (!is_digit(s_[i_++]))
            return fail_here(invalid_number);
        exponent = s_[i_ - 1] - '0';
        while (i_ < s_.size() && is_digit(s_[i_])) {
            // Saturate: beyond a billion the exponent only tells over- from underflow.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (s_[i_] - '0');
            ++i_;
        }
        if (negative_exponent)
            exponent = -exponent;
        is_float = true;
    }

    if (!is_float) {
        std::uint64_t magnitude = 0;
        const auto [ptr, ec] =
            std::from_chars(s_.data() + int_begin, s_.data() + int_end, magnitude);
        if (ec == std::errc()) {
            if (positive) {
                out = Value(magnitude);
                return true;
            }
            // 2^63, the magnitude of the smallest signed 64-bit integer and one more than the
            // largest positive one.
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            if (magnitude == 0) {
                out = Value(-0.0);  // "-0" is no integer: there is no negative zero among them
                return true;
            }
            if (magnitude <= min_magnitude) {
                // The smallest integer is returned directly because its magnitude has no positive
                // signed counterpart, and negating it would overflow. -9223372036854775808 thus
                // stays an integer, while -9223372036854775809 falls through to double.
                out = Value(magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude));
                return true;
            }
        }
        // Too large for a 64-bit integer: read as floating point.
    }

    double d = 0;
    // The range begins at the minus sign, so the sign is converted along with the digits. An
    // out-of-range result leaves d unassigned, which is why the branch below sets it.
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (ec == std::errc::result_out_of_range) {
        // Decide over- from underflow by the decimal place of the first
        // significant digit; only overflow is a fault (an underflow reads as zero).
        std::int64_t lead = 0;
        bool found = false;
        for (std::size_t k = int_begin; k < int_end; ++k) {
            if (s_[k] != '0') {
                // Power of ten of the leading digit: 2 for "123".
                lead = static_cast<std::int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        for (std::size_t k = frac_begin; !found && k < frac_end; ++k) {
            if (s_[k] != '0') {
                // Fraction places count down from -1, so the 1 in "0.001" gives -3.
                lead = -static_cast<std::int64_t>(k - frac_begin) - 1;
                found = true;
            }
        }
        // "1e400" gives 0 + 400 and is a fault; "0.001e-400" gives -3 - 400 = -403 and reads as
        // zero, with the sign kept.
        if (found && lead + exponent >= 0)
            return fail_here(number_out_of_range);
        d = positive ? 0.0 : -0.0;
    } else if (ec != std::errc()) {
        return fail_here(invalid_number);  // cannot happen: the grammar was checked above
    }
    out = Value(d);
    return true;
}

// Reads the four digits after a backslash and u. All four are consumed before a bad one is
// reported, so the fault stands behind the fourth digit whichever one was wrong.
bool Parser::hex4(std::uint16_t& out) {
    if (s_.size() - i_ < 4) {
        // Moving to the end makes the fault name the end of the text, even if a closing quote is
        // among the few bytes left.
        i_ = s_.size();
        return fail_here(eof_string);
    }
    unsigned v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = text::hex_value(s_[i_ + k]);
        ok = ok && h >= 0;
        v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok)
        return fail_here(invalid_escape);
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Decodes one escape and appends it to out. The backslash has already been consumed by string.
bool Parser::escape(std::string& out) {
    if (i_ == s_.size())
        return fail_here(eof_string);
    switch (s_[i_++]) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return fail_here(invalid_escape);
    }
    std::uint16_t first = 0;
    if (!hex4(first))
        return false;
    // A trailing surrogate cannot come first; it is reported with the same sentence as a leading
    // one without its partner.
    if (first >= 0xDC00 && first <= 0xDFFF)
        return fail_here(lone_leading_surrogate);
    if (first < 0xD800 || first > 0xDBFF) {
        text::append_utf8(out, first);
        return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (i_ == s_.size())
            return fail_here(eof_string);
        if (s_[i_++] != expected)
            return fail_here(unexpected_end_of_hex_escape);
    }
    std::uint16_t second = 0;
    if (!hex4(second))
        return false;
    if (second < 0xDC00 || second > 0xDFFF)
        return fail_here(lone_leading_surrogate);
    text::append_utf8(out,
                      0x10000 + ((char32_t{first} - 0xD800) << 10) + (char32_t{second} - 0xDC00));
    return true;
}

// Reads up to and including the closing quote; the opening one is already consumed. Plain runs are
// appended in one piece, with decoded escapes in between. On failure out holds a partial string,
// which the callers discard.
bool Parser::string(std::string& out) {
    for (;;) {
        const std::size_t run = i_;
        // The cast is needed because a negative char would index before the table.
        while (i_ < s_.size() && !string_stops[static_cast<unsigned char>(s_[i_])])
            ++i_;
        out.append(s_.data() + run, i_ - run);
        if (i_ == s_.size())
            return fail_here(eof_string);
        const char c = s_[i_++];
        if (c == '"') {
            // Escapes always decode to well-formed UTF-8, so checking the
            // result is checking the raw bytes.
            if (!text::is_valid_utf8(out))
                return fail_here(invalid_code_point);
            return true;
        }
        if (c != '\\')
            return fail_here(control_character);
        if (!escape(out))
            return false;
    }
}

bool Parser::array(Value& out, std::size_t depth) {
    out = Value::array();
    // Marked truncated from the start and cleared only at the closing bracket, so every failing
    // return leaves the mark in place.
    out.set_truncated(true);
    Array& elements = out.as_array();
    for (bool first = true;; first = false) {
        int c = peek_after_ws();
        if (c == -1)
            return fail_peek(eof_list);
        if (c == ']') {
            ++i_;
            out.set_truncated(false);
            return true;
        }
        if (!first) {
            if (c != ',')
                return fail_peek(expected_list_comma_or_end);
            ++i_;
            c = peek_after_ws();
            // Needed because the check at the top of the loop would otherwise never see this
            // bracket, and value would report it as "expected value". "[1,]" fails at column 4.
            if (c == ']')
                return fail_peek(trailing_comma);
            if (c == -1)
                return fail_peek(eof_value);
        }
        // The element is added before it is read and filled in place, so a nested value that
        // breaks off stays in the tree with its readable part.
        elements.emplace_back();
        if (!value(elements.back(), depth))
            return false;
    }
}

bool Parser::object(Value& out, std::size_t depth) {
    out = Value::object();
    out.set_truncated(true);
    Object& members = out.as_object();
    for (bool first = true;; first = false) {
        int c = peek_after_ws();
        // Ends the object both when it is empty and after a member. A brace that follows a comma
        // is caught further down instead.
        if (c == '}') {
            ++i_;
            out.set_truncated(false);
            return true;
        }
        if (!first && c == ',') {
            ++i_;
            c = peek_after_ws();
        } else if (c == -1) {
            // The sentence depends on where the text stops: here, with no comma just read, it is
            // the object that ended early; after a comma the check below reports a missing value.
            return fail_peek(eof_object);
        } else if (!first) {
            return fail_peek(expected_object_comma_or_end);
        }
        if (c == '}')
            return fail_peek(trailing_comma);
        if (c == -1)
            return fail_peek(eof_value);
        if (c != '"')
            return fail_peek(key_must_be_a_string);
        ++i_;
        std::string key;
        if (!string(key))
            return false;
        // Added before the colon is checked, so a text that stops after the name still shows the
        // member, with a cut value. The offset stored is the one just past the name's closing
        // quote. A name that itself fails adds no member.
        Member& m = members.emplace_back(Member{std::move(key), Value::cut(), i_});
        c = peek_after_ws();
        if (c != ':')
            return fail_peek(c == -1 ? eof_object : expected_colon);
        ++i_;
        if (!value(m.value, depth))
            return false;
    }
}

}  // namespace

std::string Error::text() const {
    if (!has_position())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::text_with_path() const {
    if (path.empty())
        return text();
    return fmt::format("{}: {}", path, text());
}

Position position_of(std::string_view text, std::size_t offset) {
    // Clamped, so an offset past the end is treated as the end of the text.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k)
        line += before[k] == '\n' ? 1 : 0;
    return Position{line, offset - line_start};
}

// Leaves anything behind the value unread; end tells the caller where to go on. On a fault end
// stays 0 and root holds the partial tree.
Draft read_draft(std::string_view text) {
    Draft d;
    Parser p(text);
    if (p.value(d.root, 0))
        d.end = p.offset();
    else
        d.fault = p.take_fault();
    return d;
}

std::optional<Error> check_end(std::string_view text, std::size_t offset) {
    while (offset < text.size() && is_ws(text[offset]))
        ++offset;
    if (offset == text.size())
        return std::nullopt;
    // One past the offending byte, to give its 1-based column: in "null x" the x is at offset 5
    // and is reported at column 6.
    return make_error(text, trailing_characters, offset + 1);
}

Result<Value, Error> parse(std::string_view text) {
    // The draft's fault must be looked at first, since d.end has a meaning only without one. The
    // partial tree is dropped on either fault.
    Draft d = read_draft(text);
    if (d.fault)
        return Err(std::move(*d.fault));
    if (auto fault = check_end(text, d.end))
        return Err(std::move(*fault));
    return std::move(d.root);
}

}  // namespace velnor::json
