/*
 * Turns parsed JSON values into typed C++ data and builds the fault for whatever does not fit. A
 * basic reader checks the value's kind, then writes the result through a reference or returns a
 * fault. ObjectReader runs such readers over a record's members, putting the member name or index
 * in front of a fault's path and calling settle, which places the fault only if nothing deeper
 * did. Truncation is tested after the members that were read, so an earlier member's fault wins
 * over the syntax fault.
 */
#include "protocol/json_map.hpp"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "protocol/json_write.hpp"

namespace velnor::json {

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

Error data(std::string message) {
    return Error{ErrorCategory::data, std::move(message), {}, 0, 0};
}

// The nearest float; beyond the float range an infinity, as a hardware
// conversion rounds (a plain cast is undefined there).
float narrow_to_f32(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on the nearest is infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(d) >= overflow)
        return d > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    // Between the largest float and the halfway point the nearest float is still the largest one:
    // 3.4028235e38 lies just above it and is brought back to it, while 3.5e38 has already become
    // infinity.
    if (std::fabs(d) > max)
        return static_cast<float>(std::copysign(max, d));
    return static_cast<float>(d);
}

}  // namespace

// ---- Context -----------------------------------------------------------------

Error ReadContext::syntax_fault() const {
    if (fault_ != nullptr)
        return *fault_;
    // A broken value without a recorded fault means a tree was put together
    // by hand; refuse it rather than read it as something it is not.
    return Error{ErrorCategory::syntax, "expected value", {}, 0, 0};
}

std::optional<Position> ReadContext::place(const Value& v, std::size_t offset) const {
    // An offset equal to the text's size is allowed, since a fault may lie at the very end. A
    // value without offsets gets no position, because it cannot be located in this text.
    if (!has_text_ || !v.has_offsets() || offset > text_.size())
        return std::nullopt;
    return position_of(text_, offset);
}

Error ReadContext::invalid_type(const Value& found, std::string_view expected) const {
    Error e = data(fmt::format("invalid type: {}, expected {}", describe(found), expected));
    // An array or object is refused on sight of its opening bracket; a scalar
    // once it has been read.
    const bool container = found.is_array() || found.is_object();
    // When {"count":"x"} is read with count as a number, the position is taken just past the
    // closing quote of "x"; with [1] in its place it is taken at the bracket.
    if (auto p = place(found, container ? found.begin_offset() : found.end_offset())) {
        e.line = p->line;
        e.column = p->column;
    }
    return e;
}

Error ReadContext::invalid_value(const Value& found, std::string_view expected) const {
    return error_at_end(found,
                        fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error ReadContext::unknown_variant(const Value& found,
                                   std::span<const std::string_view> variants) const {
    const std::string& word = found.as_string();
    std::string message =
        variants.empty() ? fmt::format("unknown variant `{}`, there are no variants", word)
                         : fmt::format("unknown variant `{}`, expected {}", word, one_of(variants));
    return error_at_end(found, std::move(message));
}

Error ReadContext::error_at_end(const Value& v, std::string message) const {
    return error_at(v, v.end_offset(), std::move(message));
}

Error ReadContext::error_at(const Value& v, std::size_t offset, std::string message) const {
    Error e = data(std::move(message));
    if (auto p = place(v, offset)) {
        e.line = p->line;
        e.column = p->column;
    }
    return e;
}

// Leaves a fault that already has a position alone, so enclosing levels may all call it and the
// innermost place is kept. For {"a":1 } with a required member missing, the caller passes offset
// 7, the closing brace; the brace is stepped over and the position is that of offset 8.
void ReadContext::settle(Error& e, const Value& container, std::size_t offset) const {
    if (e.has_position() || !has_text_ || !container.has_offsets() || offset > text_.size())
        return;
    std::size_t i = offset;
    while (i < text_.size() && is_ws(text_[i]))
        ++i;
    if (i < text_.size()) {
        if (container.is_object() && text_[i] == '}') {
            ++i;
        } else if (container.is_array() && text_[i] == ']') {
            ++i;
        } else if (container.is_array() && text_[i] == ',') {
            // A comma is passed only in an array: in [{}, 5] a fault in the first element starts
            // at offset 3, passes the comma and the space and lands on offset 5, where the next
            // element begins.
            ++i;
            while (i < text_.size() && is_ws(text_[i]))
                ++i;
        }
    }
    const Position p = position_of(text_, i);
    e.line = p.line;
    e.column = p.column;
}

// ---- Texts -------------------------------------------------------------------

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return fmt::format("boolean `{}`", v.as_bool());
        case Kind::unsigned_integer:
            return fmt::format("integer `{}`", v.as_u64());
        case Kind::signed_integer:
            return fmt::format("integer `{}`", v.as_i64());
        case Kind::floating: {
            const double d = v.as_f64();
            if (std::isnan(d))
                return "floating point `NaN`";
            if (std::isinf(d))
                return d > 0 ? "floating point `inf`" : "floating point `-inf`";
            return fmt::format("floating point `{}`", format_f64(d));
        }
        case Kind::string:
            return "string " + text::debug_quote(v.as_string());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
        case Kind::cut:
            break;
    }
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "nothing";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0)
                    out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

Error missing_field(std::string_view name) {
    return data(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
    return data(fmt::format("duplicate field `{}`", name));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return data(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string with_elements(std::string_view expected, std::size_t count) {
    return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

Error data_error(std::string message) {
    return data(std::move(message));
}

// Paths grow from the inside out as a fault passes up. A fault in element 2 of member b inside
// member a starts with an empty path, which becomes [2], then b[2], then a.b[2]; no dot is put
// before a bracket.
void prefix_path(Error& e, std::string_view member) {
    if (e.path.empty())
        e.path = std::string(member);
    else
        e.path = fmt::format("{}{}{}", member, e.path.front() == '[' ? "" : ".", e.path);
}

void prefix_path(Error& e, std::size_t index) {
    if (e.path.empty())
        e.path = fmt::format("[{}]", index);
    else
        e.path = fmt::format("[{}]{}{}", index, e.path.front() == '[' ? "" : ".", e.path);
}

// ---- Basic types -------------------------------------------------------------

namespace detail {

// Works in the widest type and lets max set the range, so one function serves the narrower
// unsigned types too. For a u8, max is 255: 255 is stored and 300 is an invalid value. On a fault
// out is left untouched.
ReadStatus read_unsigned(const Value& v, std::uint64_t max, std::string_view expected,
                         std::uint64_t& out, ReadContext& ctx) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            if (v.as_u64() > max)
                return Err(ctx.invalid_value(v, expected));
            out = v.as_u64();
            return Ok{};
        case Kind::signed_integer:  // always negative
            return Err(ctx.invalid_value(v, expected));
        case Kind::cut:
            return Err(ctx.syntax_fault());
        default:
            return Err(ctx.invalid_type(v, expected));
    }
}

// Non-negative integers arrive as unsigned_integer and negative ones as signed_integer, so each
// case needs only one bound. For an i8, 200 is stopped by max 127 and -200 by min -128. The cast
// of max keeps its value because the limits passed in are those of a signed type, whose max is
// positive.
ReadStatus read_signed(const Value& v, std::int64_t min, std::int64_t max,
                       std::string_view expected, std::int64_t& out, ReadContext& ctx) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            if (v.as_u64() > static_cast<std::uint64_t>(max))
                return Err(ctx.invalid_value(v, expected));
            out = static_cast<std::int64_t>(v.as_u64());
            return Ok{};
        case Kind::signed_integer:
            if (v.as_i64() < min)
                return Err(ctx.invalid_value(v, expected));
            out = v.as_i64();
            return Ok{};
        case Kind::cut:
            return Err(ctx.syntax_fault());
        default:
            return Err(ctx.invalid_type(v, expected));
    }
}

}  // namespace detail

ReadStatus from_json(const Value& v, bool& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_bool())
        return Err(ctx.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return Ok{};
}

ReadStatus from_json(const Value& v, double& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_number())
        return Err(ctx.invalid_type(v, "f64"));
    out = v.number();
    return Ok{};
}

ReadStatus from_json(const Value& v, float& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_number())
        return Err(ctx.invalid_type(v, "f32"));
    // An integer goes to float directly: through double it could round twice.
    switch (v.kind()) {
        case Kind::unsigned_integer:
            out = static_cast<float>(v.as_u64());
            break;
        case Kind::signed_integer:
            out = static_cast<float>(v.as_i64());
            break;
        default:
            out = narrow_to_f32(v.as_f64());
    }
    return Ok{};
}

ReadStatus from_json(const Value& v, std::string& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_string())
        return Err(ctx.invalid_type(v, "a string"));
    out = v.as_string();
    return Ok{};
}

ReadStatus from_json(const Value& v, Value& out, ReadContext& ctx) {
    // broken also catches an array or object that breaks off inside. The value is taken whole
    // here, so no reading of its elements would notice the break later.
    if (ReadContext::broken(v))
        return Err(ctx.syntax_fault());
    out = v;
    return Ok{};
}

// ---- Records -----------------------------------------------------------------

ObjectReader& ObjectReader::add(std::string_view name, void* out, ReadFn read, ResetFn reset,
                                Presence presence) {
#ifndef NDEBUG
    for (const Field& f : fields_)
        assert(f.name != name && "a member is declared twice");
#endif
    // The order of these calls matters: finish_array matches elements to fields by index, and the
    // first missing member in this order is the one reported.
    fields_.push_back(Field{name, out, read, reset, presence, false});
    return *this;
}

// A truncated object, or an array where that form is accepted, still goes to its own reader, so
// that a fault in a member before the break is reported first. A value that is itself cut holds
// nothing to read and gives the syntax fault.
ReadStatus ObjectReader::finish() {
    if (v_.is_object())
        return finish_object();
    if (v_.is_array() && array_form_)
        return finish_array();
    if (v_.is_cut())
        return Err(ctx_.syntax_fault());
    return Err(ctx_.invalid_type(v_, expected_));
}

// Takes the members in text order, matching each to a declared field by name, then looks for
// fields that were not seen. Outputs are written along the way, so after a fault the record may be
// partly filled.
ReadStatus ObjectReader::finish_object() {
    for (const Member& m : v_.as_object()) {
        Field* field = nullptr;
        for (Field& f : fields_) {
            if (f.name == m.key) {
                field = &f;
                break;
            }
        }
        if (field == nullptr) {
            // Skipped whatever it holds, but a value that did not read is a fault.
            if (ReadContext::broken(m.value)) {
                Error e = ctx_.syntax_fault();
                prefix_path(e, m.key);
                return Err(std::move(e));
            }
            continue;
        }
        // Tested before the value is read, so a second value does not replace the first: with
        // {"a":1,"a":2} the target still holds 1 when the fault is returned.
        if (field->seen) {
            Error e = duplicate_field(field->name);
            ctx_.settle(e, v_, m.key_end);
            return Err(std::move(e));
        }
        field->seen = true;
        ReadStatus st = field->read(m.value, field->out, ctx_);
        if (!st) {
            Error e = std::move(st).error();
            prefix_path(e, m.key);
            ctx_.settle(e, v_, m.value.end_offset());
            return Err(std::move(e));
        }
    }
    // This must come before the search for missing fields, since a field not seen may stand in the
    // part of the text that was lost.
    if (v_.truncated())
        return Err(ctx_.syntax_fault());
    for (Field& f : fields_) {
        if (f.seen)
            continue;
        switch (f.presence) {
            case Presence::required: {
                Error e = missing_field(f.name);
                if (v_.has_offsets())
                    ctx_.settle(e, v_, v_.end_offset() - 1);  // at the closing brace
                return Err(std::move(e));
            }
            case Presence::optional:
                // The target may hold an old value, so an absent optional is cleared, while a
                // defaulted field below keeps what the caller put there.
                f.reset(f.out);
                break;
            case Presence::defaulted:
                break;
        }
    }
    return Ok{};
}

// Matches element i to the field declared at index i. With three required fields and [1,2], the
// third finds no element and gives "invalid length 2" with 3 elements expected; if the third is
// defaulted, the array is accepted.
ReadStatus ObjectReader::finish_array() {
    const Array& elements = v_.as_array();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        Field& f = fields_[i];
        if (i < elements.size()) {
            ReadStatus st = f.read(elements[i], f.out, ctx_);
            if (!st) {
                Error e = std::move(st).error();
                prefix_path(e, i);
                ctx_.settle(e, v_, elements[i].end_offset());
                return Err(std::move(e));
            }
            continue;
        }
        // In a truncated array a field without an element gives the syntax fault, even if it is
        // defaulted, because its element may have been lost.
        if (v_.truncated())
            return Err(ctx_.syntax_fault());
        if (f.presence != Presence::defaulted) {
            Error e = invalid_length(i, with_elements(expected_, fields_.size()));
            if (v_.has_offsets())
                ctx_.settle(e, v_, v_.end_offset() - 1);  // at the closing bracket
            return Err(std::move(e));
        }
    }
    if (elements.size() > fields_.size()) {
        const Value& extra = elements[fields_.size()];
        if (extra.has_offsets()) {
            // A scanning reader is done with the record here and expects the
            // array to close; the next element is trailing text.
            Error e =
                ctx_.error_at(extra, extra.begin_offset() + 1, std::string(trailing_characters));
            e.category = ErrorCategory::syntax;
            return Err(std::move(e));
        }
        // Buffered content has no text position to stop at, so the count is reported instead:
        // three elements for two fields give "invalid length 3, expected 2 elements in sequence".
        return Err(
            invalid_length(elements.size(), fmt::format("{} element{} in sequence", fields_.size(),
                                                        fields_.size() == 1 ? "" : "s")));
    }
    if (v_.truncated())
        return Err(ctx_.syntax_fault());
    return Ok{};
}

// ---- Tagged records ----------------------------------------------------------

Result<std::size_t, Error> read_variant(const Value& v, ReadContext& ctx,
                                        std::span<const std::string_view> variants,
                                        std::string_view expected) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_string())
        return Err(ctx.invalid_type(v, expected));
    // Words are compared exactly, so case matters; the index is what read_tagged stores as the
    // variant.
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == v.as_string())
            return i;
    }
    return Err(ctx.unknown_variant(v, variants));
}

// Separates the tag from the other members in one pass. For {"generation":5,"type":"release"} with
// the tag type, generation is held, release is looked up in spec.variants, and content becomes an
// object with generation alone.
Result<Tagged, Error> read_tagged(const Value& v, ReadContext& ctx, const TagSpec& spec) {
    Tagged out;
    if (v.is_object()) {
        bool seen = false;
        Object content;
        for (const Member& m : v.as_object()) {
            if (m.key != spec.tag) {
                // A break in a held member ends the scan at once, so an unknown tag word is
                // reported only if it stands before the break.
                if (ReadContext::broken(m.value))
                    return Err(ctx.syntax_fault());
                content.push_back(Member{m.key, m.value.without_offsets()});
                continue;
            }
            if (seen) {
                Error e = duplicate_field(spec.tag);
                ctx.settle(e, v, m.key_end);
                return Err(std::move(e));
            }
            seen = true;
            auto variant = read_variant(m.value, ctx, spec.variants);
            if (!variant)
                return Err(std::move(variant).error());
            out.variant = *variant;
        }
        // Tested before the missing tag, which may stand in the lost part of the text.
        if (v.truncated())
            return Err(ctx.syntax_fault());
        if (!seen) {
            Error e = missing_field(spec.tag);
            if (v.has_offsets())
                ctx.settle(e, v, v.end_offset() - 1);
            return Err(std::move(e));
        }
        out.content = Value(std::move(content));
        return out;
    }
    if (v.is_array() && spec.array_form) {
        const Array& elements = v.as_array();
        if (elements.empty()) {
            if (v.truncated())
                return Err(ctx.syntax_fault());
            Error e = missing_field(spec.tag);
            if (v.has_offsets())
                ctx.settle(e, v, v.end_offset() - 1);
            return Err(std::move(e));
        }
        // The tag word is read before the truncation test, so an unknown word is reported even if
        // the array breaks off later.
        auto variant = read_variant(elements.front(), ctx, spec.variants);
        if (!variant)
            return Err(std::move(variant).error());
        out.variant = *variant;
        Array rest;
        rest.reserve(elements.size() - 1);
        for (std::size_t i = 1; i < elements.size(); ++i) {
            if (ReadContext::broken(elements[i]))
                return Err(ctx.syntax_fault());
            rest.push_back(elements[i].without_offsets());
        }
        if (v.truncated())
            return Err(ctx.syntax_fault());
        out.content = Value(std::move(rest));
        return out;
    }
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    return Err(ctx.invalid_type(v, spec.expected));
}

Result<Tagged, Error> read_content_seq(const Value& object, ReadContext& ctx, const TagSpec& spec) {
    // The copy turns the array form off whatever spec says, so an array gets the invalid type
    // fault; the caller's spec stays unchanged.
    TagSpec objects_only = spec;
    objects_only.array_form = false;
    return read_tagged(object, ctx, objects_only);
}

Result<Tagged, Error> read_tagged_content(const Value& array, ReadContext& ctx,
                                          const TagSpec& spec) {
    // read_tagged takes objects under any spec, so they have to be refused before it is called.
    if (array.is_object())
        return Err(ctx.invalid_type(array, spec.expected));
    TagSpec arrays_too = spec;
    arrays_too.array_form = true;
    return read_tagged(array, ctx, arrays_too);
}

Result<std::uint64_t, Error> content_to_u64(const Value& v, ReadContext& ctx) {
    std::uint64_t out = 0;
    // This picks the integer template with the full 64-bit range as its limit, so no unsigned
    // integer is too large here; -1 is still refused, with "expected u64" in the fault.
    if (ReadStatus st = from_json(v, out, ctx); !st)
        return Err(std::move(st).error());
    return out;
}

}  // namespace velnor::json
