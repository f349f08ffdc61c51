// StreamConnection's connect as a whole and its time limits: the steps run
// on their own (websocket_stream_connect.hpp) while these watch the clock and
// the token. Included only by websocket_plain.cpp and websocket_tls.cpp.
#pragma once

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::open(WsUrl url,
                                                                runtime::CancellationToken token) {
    co_return co_await on_strand(
        open_here(this->shared_from_this(), std::move(url), std::move(token)));
}

template <class Traits>
void StreamConnection<Traits>::abandon() {
    auto self = this->shared_from_this();
    asio::post(strand_, [self] {
        self->abandoned_ = true;
        self->drop_socket();
        self->frames().stop();
    });
}

template <class Traits>
std::shared_ptr<asio::steady_timer> StreamConnection<Traits>::arm(std::chrono::milliseconds limit,
                                                                  WsError reason) {
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    timer->expires_after(limit);
    asio::co_spawn(strand_, watch(this->shared_from_this(), timer, std::move(reason)),
                   asio::detached);
    return timer;
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::watch(std::shared_ptr<StreamConnection> self,
                                                      std::shared_ptr<asio::steady_timer> timer,
                                                      WsError reason) {
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec)
        co_return;  // disarmed: the step finished in time
    self->break_with(std::move(reason));
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::watch_token(
    std::shared_ptr<StreamConnection> self, std::shared_ptr<asio::steady_timer> connected,
    runtime::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (token.wait() || connected->async_wait(kTuple));
    if (which.index() == 0 && self->connecting_)
        self->break_with(WsError{WsErrorKind::cancelled, "cancelled"});
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::run_connect_steps(
    std::shared_ptr<StreamConnection> self, WsUrl url, std::shared_ptr<Status<WsError>> result,
    std::shared_ptr<runtime::Notify> over) {
    *result = co_await self->connect_steps(url);
    over->notify();
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::open_here(
    std::shared_ptr<StreamConnection> self, WsUrl url, runtime::CancellationToken token) {
    const std::chrono::milliseconds limit = self->options().connect_timeout;
    auto deadline = self->arm(
        limit,
        WsError{WsErrorKind::timeout, fmt::format("timed out after {}", seconds_text(limit))});
    // Never expires: cancelled when the connect is over, to end the watch.
    auto connected =
        std::make_shared<asio::steady_timer>(self->strand_, asio::steady_timer::time_point::max());
    self->connecting_ = true;
    asio::co_spawn(self->strand_, watch_token(self, connected, std::move(token)), asio::detached);
    // The steps run on their own, and giving up does not wait for them:
    // closing the socket ends every step but name resolution, which
    // cannot be interrupted and may take long. Steps left behind notice
    // that the connect was given up and stop.
    auto result = std::make_shared<Status<WsError>>(Ok{});
    self->connect_over_ = std::make_shared<runtime::Notify>();
    asio::co_spawn(self->strand_,
                   run_connect_steps(self, std::move(url), result, self->connect_over_),
                   asio::detached);
    co_await self->connect_over_->notified();
    self->connect_over_.reset();
    self->connecting_ = false;
    deadline->cancel();
    connected->cancel();
    if (self->broken_)
        co_return Err(*self->broken_);
    if (self->abandoned_)
        co_return Err(WsError{WsErrorKind::closed, "the connection was dropped"});
    if (!*result)
        co_return *result;
    self->start_reader();
    co_return Ok{};
}

}  // namespace velnor::net::detail
