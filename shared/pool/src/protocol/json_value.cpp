/*
 * Builds, reads, searches and copies the nodes of a JSON tree, each node holding one variant. The
 * kind is the variant's index, so the order of the alternatives must match the Kind enumeration.
 * The typed accessors assert the kind and then use std::get, which throws std::bad_variant_access
 * on a mismatch when assertions are compiled out. Containers are vectors, so a reference returned
 * by set, append or push_back can dangle once the same container grows.
 */
#include "protocol/json_value.hpp"

#include <cassert>
#include <utility>

namespace velnor::json {

Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}

Value Value::array() {
    return Value(Array{});
}

Value Value::object() {
    return Value(Object{});
}

Value Value::cut() {
    Value v;
    v.data_ = Cut{};
    return v;
}

bool Value::as_bool() const {
    assert(is_bool());
    return std::get<bool>(data_);
}

std::uint64_t Value::as_u64() const {
    assert(kind() == Kind::unsigned_integer);
    return std::get<std::uint64_t>(data_);
}

std::int64_t Value::as_i64() const {
    assert(kind() == Kind::signed_integer);
    return std::get<std::int64_t>(data_);
}

double Value::as_f64() const {
    assert(kind() == Kind::floating);
    return std::get<double>(data_);
}

double Value::number() const {
    switch (kind()) {
        case Kind::unsigned_integer:
            return static_cast<double>(std::get<std::uint64_t>(data_));
        case Kind::signed_integer:
            return static_cast<double>(std::get<std::int64_t>(data_));
        // Null, text and containers land here too and are caught by the assertion in as_f64.
        default:
            return as_f64();
    }
}

const std::string& Value::as_string() const {
    assert(is_string());
    return std::get<std::string>(data_);
}

std::string& Value::as_string() {
    assert(is_string());
    return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
    assert(is_array());
    return std::get<Array>(data_);
}

Array& Value::as_array() {
    assert(is_array());
    return std::get<Array>(data_);
}

const Object& Value::as_object() const {
    assert(is_object());
    return std::get<Object>(data_);
}

Object& Value::as_object() {
    assert(is_object());
    return std::get<Object>(data_);
}

const Value* Value::find(std::string_view key) const {
    if (!is_object())
        return nullptr;
    for (const Member& m : std::get<Object>(data_)) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // Casting const away is sound because this overload runs only on a non-const value.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
    if (Value* existing = find(key)) {
        *existing = std::move(v);
        return *existing;
    }
    // When this is no object, find has returned null, and the assertion in append's as_object
    // catches the misuse.
    return append(key, std::move(v));
}

Value& Value::append(std::string_view key, Value v) {
    Object& members = as_object();
    members.push_back(Member{std::string(key), std::move(v)});
    return members.back().value;
}

Value& Value::push_back(Value v) {
    Array& elements = as_array();
    elements.push_back(std::move(v));
    return elements.back();
}

Value Value::without_offsets() const {
    Value out;
    switch (kind()) {
        case Kind::array: {
            Array elements;
            elements.reserve(as_array().size());
            for (const Value& e : as_array())
                elements.push_back(e.without_offsets());
            out.data_ = std::move(elements);
            break;
        }
        case Kind::object: {
            Object members;
            members.reserve(as_object().size());
            // Members are rebuilt from key and value alone, so key_end falls back to no_offset as
            // well.
            for (const Member& m : as_object())
                members.push_back(Member{m.key, m.value.without_offsets()});
            out.data_ = std::move(members);
            break;
        }
        default:
            out.data_ = data_;
    }
    // The offsets of `out` stay unset, but the truncation mark is no offset and has to be carried
    // over by hand.
    out.truncated_ = truncated_;
    return out;
}

bool operator==(const Value& a, const Value& b) {
    // The truncation mark is not compared either. Unsigned 1 and floating 1.0 differ because they
    // are different alternatives, and a NaN is unequal even to itself.
    return a.data_ == b.data_;
}

}  // namespace velnor::json
