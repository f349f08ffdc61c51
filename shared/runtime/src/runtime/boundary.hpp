// Where a task turns an exception into a value: a blocking job that threw,
// a wait that was cancelled. The exception is logged there, once, and the
// caller goes on with a value of its own choosing:
//
//   auto reading = runtime::run_blocking(job);
//   auto read = co_await runtime::caught_at_boundary(kTarget, "reading the power source",
//                                                    std::move(reading));
//   PowerState state = read.value_or(PowerState{});
//
// An abort of the wait itself (operation_aborted: the caller is being
// stopped) is a stop, not a fault, and goes to the debug level; anything
// else is a warning.
#pragma once

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

// True for operation_aborted: the wait was cancelled.
bool is_abort(const std::exception_ptr& error);

// Logs `error` at `target`, saying what was being done ("reading the power
// source").
void log_boundary_exception(std::string_view target, std::string_view doing,
                            const std::exception_ptr& error);

// Awaits `work`; what it throws is logged (log_boundary_exception) and
// comes back as nothing. `target` and `doing` are read after the wait:
// pass constants.
template <typename T>
boost::asio::awaitable<std::optional<T>> caught_at_boundary(std::string_view target,
                                                            std::string_view doing,
                                                            boost::asio::awaitable<T> work) {
    try {
        co_return co_await std::move(work);
    } catch (const std::exception&) {
        log_boundary_exception(target, doing, std::current_exception());
    }
    co_return std::nullopt;
}

// The same for work without a value: false when it threw.
boost::asio::awaitable<bool> caught_at_boundary(std::string_view target, std::string_view doing,
                                                boost::asio::awaitable<void> work);

}  // namespace velnor::runtime
