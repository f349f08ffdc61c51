// The shutdown token: a cancellation signal that any number of tasks watch.
//
// A CancellationToken is a cheap copyable handle; copies share one state.
// `cancel()` is idempotent and safe from any thread (a signal handler task,
// a local API request, a foreign std::thread). Tasks race `wait()` against
// their other waits, e.g. `co_await (token.wait() || read_next())`; the losing
// `wait()` is removed from the token cleanly.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

namespace detail {
struct TokenState;
}

class CancellationToken {
  public:
    // A new token, not cancelled.
    CancellationToken();

    // Cancels this token and every child made from it. Later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once when it already is).
    // Throws operation_aborted if this wait itself is cancelled through its
    // cancellation slot (for example as the losing branch of `||`).
    boost::asio::awaitable<void> wait() const;

    // A token that is cancelled when this one is, and that can also be
    // cancelled on its own without affecting this one.
    CancellationToken child() const;

    // True when both handles share one state.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.state_ == b.state_;
    }

  private:
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace velnor::runtime
