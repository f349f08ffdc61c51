// A value under its own lock, for the few members of a shared context that
// change while tasks read them.
//
//   Locked<std::optional<Sender>> sender;
//   sender.set(tx);
//   bool open = sender.read([](const auto& s) { return s.has_value(); });
//
// `read` takes the lock shared when M is a read-write lock; `write` takes it
// exclusively. The function passed in must not suspend or take another of
// these locks: the lock is a plain mutex held by the calling thread.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace velnor::runtime {

template <typename T, typename M = std::mutex>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <typename F>
    auto read(F&& f) const {
        if constexpr (std::is_same_v<M, std::shared_mutex>) {
            std::shared_lock lock(mutex_);
            return std::forward<F>(f)(static_cast<const T&>(value_));
        } else {
            std::lock_guard lock(mutex_);
            return std::forward<F>(f)(static_cast<const T&>(value_));
        }
    }

    template <typename F>
    auto write(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T get() const {
        return read([](const T& v) { return v; });
    }
    void set(T value) {
        write([&value](T& v) { v = std::move(value); });
    }
    // The value, leaving a default one in its place.
    T take() {
        return write([](T& v) { return std::exchange(v, T{}); });
    }

  private:
    mutable M mutex_;
    T value_{};
};

template <typename T>
using RwLocked = Locked<T, std::shared_mutex>;

}  // namespace velnor::runtime
