// Mapping JSON values onto typed records, with the fault texts every reader
// of the system shares:
//   "missing field `{}`", "duplicate field `{}`",
//   "invalid type: {found}, expected {expected}",
//   "invalid value: {found}, expected {expected}",
//   "unknown variant `{}`, expected {}", "invalid length {}, expected {}".
//
// A record reads itself with an ObjectReader:
//
//   ReadStatus from_json(const Value& v, Sample& out, ReadContext& ctx) {
//       return ObjectReader(v, ctx, "struct Sample")
//           .required("name", out.name)
//           .optional("note", out.note)
//           .defaulted("count", out.count)
//           .finish();
//   }
//
// and a text becomes a record with read<Sample>(text).
//
// Faults follow the order of the text: members are taken in the order they
// stand, the first fault ends the reading, undeclared members are skipped
// whatever their value. A fault found in a value read from text carries the
// position where a reader that maps while it scans would have stopped: the
// end of a scalar, the opening bracket of an array or object found where
// something else was expected, the end of an object whose member is missing.
// Content buffered for a tagged record (read_tagged) has no source offsets, so
// faults found in it carry no position of their own; when such a record is a
// member of a record read from text, the enclosing record gives the fault the
// position just after that member.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_value.hpp"

namespace velnor::json {

using ReadStatus = velnor::Status<Error>;

class ReadContext {
  public:
    // For values built in code: faults carry no position.
    ReadContext() = default;
    // For values read from `text`; `syntax_fault` is the fault where a partial
    // tree breaks off (Draft::fault).
    explicit ReadContext(std::string_view text, const Error* syntax_fault = nullptr)
        : text_(text), has_text_(true), fault_(syntax_fault) {}

    // A cut value, or an array or object whose text broke off inside it.
    static bool broken(const Value& v) { return v.is_cut() || v.truncated(); }
    // The syntax fault at which the partial tree breaks off.
    Error syntax_fault() const;

    Error invalid_type(const Value& found, std::string_view expected) const;
    Error invalid_value(const Value& found, std::string_view expected) const;
    Error unknown_variant(const Value& found, std::span<const std::string_view> variants) const;
    // A fault of one's own about a scalar value, placed at its end.
    Error error_at_end(const Value& v, std::string message) const;
    // A fault of one's own placed at `offset`, when `v` came from the text.
    Error error_at(const Value& v, std::size_t offset, std::string message) const;

    // Gives a fault that has no position the position where a scanning reader
    // would have noticed it: at `offset` inside `container` (just after a
    // member's value or key, or at the closing bracket), past the white space
    // there and past a closing bracket (or a comma in an array) that follows.
    void settle(Error& e, const Value& container, std::size_t offset) const;

  private:
    std::optional<Position> place(const Value& v, std::size_t offset) const;

    std::string_view text_;
    bool has_text_ = false;
    const Error* fault_ = nullptr;
};

// How a value is named in "invalid type" and "invalid value" texts:
// `string "x"`, ``integer `5` ``, ``floating point `5.0` ``, ``boolean `true` ``,
// `null`, `sequence`, `map`.
std::string describe(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_length(std::size_t length, std::string_view expected);
// "struct Foo with 3 elements" / "... with 1 element".
std::string with_elements(std::string_view expected, std::size_t count);
Error data_error(std::string message);

// Puts a member name or an element index in front of a fault's path.
void prefix_path(Error& e, std::string_view member);
void prefix_path(Error& e, std::size_t index);

// ---- Reading the basic types --------------------------------------------
//
// Integers take only JSON integers (no fraction, no exponent) within their
// range: a float is an invalid type, an integer out of range an invalid value.
// Floats take any number; an f32 takes the nearest single-precision value, an
// infinity beyond its range. Strings take only strings, booleans only true or
// false. An optional takes null or absent as none. A map keeps the last of
// repeated keys.

namespace detail {
ReadStatus read_unsigned(const Value& v, std::uint64_t max, std::string_view expected,
                         std::uint64_t& out, ReadContext& ctx);
ReadStatus read_signed(const Value& v, std::int64_t min, std::int64_t max,
                       std::string_view expected, std::int64_t& out, ReadContext& ctx);

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

template <class I>
concept plain_integer = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
                        !std::same_as<I, char8_t> && !std::same_as<I, char16_t> &&
                        !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>;
}  // namespace detail

ReadStatus from_json(const Value& v, bool& out, ReadContext& ctx);
ReadStatus from_json(const Value& v, float& out, ReadContext& ctx);
ReadStatus from_json(const Value& v, double& out, ReadContext& ctx);
ReadStatus from_json(const Value& v, std::string& out, ReadContext& ctx);
// Any value, kept as it is.
ReadStatus from_json(const Value& v, Value& out, ReadContext& ctx);

template <detail::plain_integer I>
ReadStatus from_json(const Value& v, I& out, ReadContext& ctx) {
    if constexpr (std::is_unsigned_v<I>) {
        std::uint64_t x = 0;
        ReadStatus st = detail::read_unsigned(v, std::numeric_limits<I>::max(),
                                              detail::integer_name<I>(), x, ctx);
        if (st)
            out = static_cast<I>(x);
        return st;
    } else {
        std::int64_t x = 0;
        ReadStatus st =
            detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                detail::integer_name<I>(), x, ctx);
        if (st)
            out = static_cast<I>(x);
        return st;
    }
}

template <class T>
ReadStatus from_json(const Value& v, std::optional<T>& out, ReadContext& ctx);
template <class T>
ReadStatus from_json(const Value& v, std::vector<T>& out, ReadContext& ctx);
template <class T>
ReadStatus from_json(const Value& v, std::map<std::string, T>& out, ReadContext& ctx);

template <class T>
ReadStatus from_json(const Value& v, std::optional<T>& out, ReadContext& ctx) {
    if (v.is_null()) {
        out.reset();
        return Ok{};
    }
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    out.emplace();
    return from_json(v, *out, ctx);
}

template <class T>
ReadStatus from_json(const Value& v, std::vector<T>& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_array())
        return Err(ctx.invalid_type(v, "a sequence"));
    const Array& elements = v.as_array();
    out.clear();
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        ReadStatus st = from_json(elements[i], out.emplace_back(), ctx);
        if (!st) {
            Error e = std::move(st).error();
            prefix_path(e, i);
            ctx.settle(e, v, elements[i].end_offset());
            return Err(std::move(e));
        }
    }
    if (v.truncated())
        return Err(ctx.syntax_fault());
    return Ok{};
}

template <class T>
ReadStatus from_json(const Value& v, std::map<std::string, T>& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_object())
        return Err(ctx.invalid_type(v, "a map"));
    out.clear();
    for (const Member& m : v.as_object()) {
        T item{};
        ReadStatus st = from_json(m.value, item, ctx);
        if (!st) {
            Error e = std::move(st).error();
            prefix_path(e, m.key);
            ctx.settle(e, v, m.value.end_offset());
            return Err(std::move(e));
        }
        out.insert_or_assign(m.key, std::move(item));
    }
    if (v.truncated())
        return Err(ctx.syntax_fault());
    return Ok{};
}

// ---- Records ----------------------------------------------------------------

class ObjectReader {
  public:
    // `expected` names the record in fault texts: "struct Sample",
    // "struct variant ToNode::Release".
    ObjectReader(const Value& v, ReadContext& ctx, std::string_view expected)
        : v_(v), ctx_(ctx), expected_(expected) {
        fields_.reserve(16);
    }

    // Also take the record from an array of its members in declaration order.
    // Every member but trailing defaulted ones needs its element; a short
    // array is "invalid length {}, expected struct X with N elements"; a long
    // one is "trailing characters" in text and an invalid length in buffered
    // content.
    ObjectReader& accept_array_form() {
        array_form_ = true;
        return *this;
    }

    // Must be present; null only when T takes null.
    template <class T>
    ObjectReader& required(std::string_view name, T& out) {
        return add(name, &out, &read_into<T>, nullptr, Presence::required);
    }
    // Absent or null is none.
    template <class T>
    ObjectReader& optional(std::string_view name, std::optional<T>& out) {
        return add(name, &out, &read_into<std::optional<T>>, &reset<T>, Presence::optional);
    }
    // Absent keeps the value `out` holds; null is refused unless T takes it.
    template <class T>
    ObjectReader& defaulted(std::string_view name, T& out) {
        return add(name, &out, &read_into<T>, nullptr, Presence::defaulted);
    }

    // Reads the members; the first fault ends the reading.
    ReadStatus finish();

  private:
    enum class Presence : std::uint8_t { required, optional, defaulted };
    using ReadFn = ReadStatus (*)(const Value&, void*, ReadContext&);
    using ResetFn = void (*)(void*);
    struct Field {
        std::string_view name;
        void* out;
        ReadFn read;
        ResetFn reset;
        Presence presence;
        bool seen;
    };

    template <class T>
    static ReadStatus read_into(const Value& v, void* out, ReadContext& ctx) {
        return from_json(v, *static_cast<T*>(out), ctx);
    }
    template <class T>
    static void reset(void* out) {
        static_cast<std::optional<T>*>(out)->reset();
    }

    ObjectReader& add(std::string_view name, void* out, ReadFn read, ResetFn reset,
                      Presence presence);
    ReadStatus finish_object();
    ReadStatus finish_array();

    const Value& v_;
    ReadContext& ctx_;
    std::string_view expected_;
    bool array_form_ = false;
    std::vector<Field> fields_;
};

// ---- Tagged records ---------------------------------------------------------

// A record tagged by one of its members, e.g. {"type": "release", "generation": 5}.
struct TagSpec {
    std::string_view tag;                        // the tag member's name
    std::span<const std::string_view> variants;  // tag words in declaration order
    std::string_view expected;                   // "internally tagged enum ToNode"
    // Also accept [tag word, members...] with the members by position.
    bool array_form = false;
};

struct Tagged {
    std::size_t variant = 0;  // index into TagSpec::variants
    // The members other than the tag (an object), or the elements after the
    // tag word (an array), without source offsets: the variant's reader sees
    // them as buffered content.
    Value content;
};

// Scans a tagged record the way the hub's and coordinator's messages are
// read: the tag may stand anywhere; it is matched the moment it is read (so a
// bad tag is reported before a later syntax fault); a second tag is a
// duplicate; every other member is only held. Faults found here carry
// positions; the variant's members are then read from `content`.
Result<Tagged, Error> read_tagged(const Value& v, ReadContext& ctx, const TagSpec& spec);

// The object form and the array form of read_tagged on their own, for
// readers that take the two forms apart, and the unsigned 64-bit reading of
// one held value (a negative integer is an invalid value, anything but an
// integer an invalid type).
Result<Tagged, Error> read_content_seq(const Value& object, ReadContext& ctx, const TagSpec& spec);
Result<Tagged, Error> read_tagged_content(const Value& array, ReadContext& ctx,
                                          const TagSpec& spec);
Result<std::uint64_t, Error> content_to_u64(const Value& v, ReadContext& ctx);

// A string naming one of `variants` (a tag word or a word-valued enum):
// the index, "unknown variant" for another string, an invalid type otherwise.
Result<std::size_t, Error> read_variant(const Value& v, ReadContext& ctx,
                                        std::span<const std::string_view> variants,
                                        std::string_view expected = "variant identifier");

// ---- Whole texts ------------------------------------------------------------

// One record from one JSON text: the value is mapped, then only white space
// may follow. A fault in a member that stands before a syntax fault is the
// one reported, and a member fault wins over trailing characters.
template <class T>
Result<T, Error> read(std::string_view text) {
    Draft d = read_draft(text);
    ReadContext ctx(text, d.fault ? &*d.fault : nullptr);
    T out{};
    if (ReadStatus st = from_json(d.root, out, ctx); !st)
        return Err(std::move(st).error());
    if (d.fault)  // every reader stops at a broken value, so this is only a guard
        return Err(std::move(*d.fault));
    if (auto fault = check_end(text, d.end))
        return Err(std::move(*fault));
    return out;
}

// One record from a value built in code or read earlier; faults carry no position.
template <class T>
Result<T, Error> from_value(const Value& v) {
    ReadContext ctx;
    T out{};
    if (ReadStatus st = from_json(v, out, ctx); !st)
        return Err(std::move(st).error());
    return out;
}

}  // namespace velnor::json
