// A small value-or-error type, shaped like C++23's std::expected so that a
// later move to it is mechanical. g++ 12 has no std::expected in C++20 mode,
// and clang 14 (used for fuzzing) cannot compile libstdc++'s version at all.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace velnor {

template <typename E>
class Unexpected {
  public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

  private:
    E error_;
};

// Builds the error side of a Result: `return Err(std::string("bad"));`
template <typename E>
Unexpected<std::decay_t<E>> Err(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

struct Ok {};  // the value of a Result that carries nothing on success

template <typename T, typename E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // By reference, not by value: the value reaches the variant in one move
    // instead of two. Through the temporary of a by-value parameter, g++ 12 at
    // -O2 took a T that holds a variant itself (json::Value) for uninitialised.
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT: implicit
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>) Result(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
    template <typename G>
    requires std::is_constructible_v<E, G> Result(Unexpected<G> e)
        : v_(std::in_place_index<1>, E(std::move(e).error())) {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : T(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> v_;
};

// Result<void, E> spelled with Ok as its value.
template <typename E>
using Status = Result<Ok, E>;

}  // namespace velnor
