/*
 * Turns an exception thrown by awaited work into one log entry and a false result, with the level
 * picked by whether the error was a cancelled wait.
 */
#include "runtime/boundary.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "runtime/runtime.hpp"

namespace velnor::runtime {

// Rethrows the stored exception to inspect its type, so `error` must not be null.
bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void log_boundary_exception(std::string_view target, std::string_view doing,
                            const std::exception_ptr& error) {
    if (is_abort(error)) {
        LOG_DEBUG(target, "Stopped while waiting", log::kv("doing", std::string(doing)));
        return;
    }
    LOG_WARN(target, "Failed at a task boundary", log::kv("doing", std::string(doing)),
             log::kv("error", describe_exception(error)));
}

boost::asio::awaitable<bool> caught_at_boundary(std::string_view target, std::string_view doing,
                                                boost::asio::awaitable<void> work) {
    try {
        co_await std::move(work);
        co_return true;
    } catch (const std::exception&) {
        // current_exception() is null outside a handler, so the logging happens here; a throw not
        // derived from std::exception passes on to the awaiter.
        log_boundary_exception(target, doing, std::current_exception());
    }
    co_return false;
}

}  // namespace velnor::runtime
