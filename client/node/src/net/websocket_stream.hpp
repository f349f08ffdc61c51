// The Beast side of the websocket client, as a template over the stream
// under the websocket (a TCP socket, or TLS over one: websocket_tls_stream.hpp).
// Beast's websocket operations are heavy templates, so the class is only
// declared here: its members are defined in one header per group (open,
// connect, upgrade, read, write: websocket_stream_*.hpp), and each stream
// instantiates each group in a file of its own (websocket_{plain,tls}*.cpp)
// that includes that group's header alone. The files build in parallel, and
// the linker finds each member in the one file that instantiated it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket_detail.hpp"
#include "runtime/notify.hpp"

namespace velnor::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How a caller waits for an operation that runs on the connection's strand.
// The operation is not cancelled with the caller: a websocket write cut off
// halfway breaks the stream for everyone, so each operation ends on its own,
// within its time limit or when the connection is dropped on its strand.
// Nor is the caller's cancellation slot handed on: co_spawn would put a
// handler into it that forwards a cancellation to this strand by address,
// and when the operation finishes here and the caller's task moves on before
// that forward runs, the forward lands on freed memory. So the caller's
// cancellation never crosses over to this strand.
inline auto waited_uncancellable() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// What differs between a plain and a TLS stream, supplied by Traits:
//   using Next                    the websocket's next layer
//   using Extra                   state the stream needs beside it (the TLS context)
//   static Next make_next(strand, Extra&)
//   static awaitable<Status<WsError>> secure(Next&, const WsUrl&)   after the TCP connect
//   static bool is_truncated(const error_code&)   the peer cut the stream short
template <class Traits>
class StreamConnection final : public WsConnection,
                               public std::enable_shared_from_this<StreamConnection<Traits>> {
  public:
    using Next = typename Traits::Next;
    using Extra = typename Traits::Extra;

    StreamConnection(asio::any_io_executor strand, const WsOptions& options,
                     std::unique_ptr<Extra> extra)
        : WsConnection(options),
          strand_(std::move(strand)),
          extra_(std::move(extra)),
          ws_(Traits::make_next(strand_, *extra_)) {}

    // websocket_stream_open.hpp
    asio::awaitable<Status<WsError>> open(WsUrl url, runtime::CancellationToken token) override;
    void abandon() override;
    asio::any_io_executor strand() const override { return strand_; }

    // websocket_stream_write.hpp
    asio::awaitable<Status<WsError>> send_text(std::string text) override;
    asio::awaitable<Status<WsError>> send_binary(std::string bytes) override;
    asio::awaitable<Status<WsError>> send_binary_view(std::span<const char> bytes) override;
    asio::awaitable<Status<WsError>> ping() override;
    asio::awaitable<void> close() override;
    asio::awaitable<void> half_close() override;

  private:
    enum class WriteKind { text, binary, ping, close, half_close };

    // Runs `op` on the connection's strand for the calling task, which waits
    // for it whole (waited_uncancellable).
    template <class T>
    asio::awaitable<T> on_strand(asio::awaitable<T> op) {
        return asio::co_spawn(strand_, std::move(op), waited_uncancellable());
    }

    // websocket_stream_open.hpp: time limits and the connect as a whole.

    // A time limit on one step: when it passes, `broken_` takes its reason
    // and the socket is closed, which ends whatever operation is pending with
    // an error. Everything runs on the strand.
    std::shared_ptr<asio::steady_timer> arm(std::chrono::milliseconds limit, WsError reason);
    static asio::awaitable<void> watch(std::shared_ptr<StreamConnection> self,
                                       std::shared_ptr<asio::steady_timer> timer, WsError reason);
    // The connect steps give up on the token as well.
    static asio::awaitable<void> watch_token(std::shared_ptr<StreamConnection> self,
                                             std::shared_ptr<asio::steady_timer> connected,
                                             runtime::CancellationToken token);

    void break_with(WsError reason) {
        if (!broken_)
            broken_ = std::move(reason);
        drop_socket();
        if (connect_over_)
            connect_over_->notify();
    }

    void drop_socket() {
        error_code ignored;
        if (resolver_)
            resolver_->cancel();
        beast::get_lowest_layer(ws_).close(ignored);
    }

    static asio::awaitable<void> run_connect_steps(std::shared_ptr<StreamConnection> self,
                                                   WsUrl url,
                                                   std::shared_ptr<Status<WsError>> result,
                                                   std::shared_ptr<runtime::Notify> over);
    static asio::awaitable<Status<WsError>> open_here(std::shared_ptr<StreamConnection> self,
                                                      WsUrl url, runtime::CancellationToken token);

    // True when the connect was given up between two steps: the socket is
    // closed by then, but a later step could open it again.
    bool given_up() const { return broken_.has_value() || abandoned_; }

    // websocket_stream_connect.hpp: resolve, connect, secure, then upgrade.
    asio::awaitable<Status<WsError>> connect_steps(const WsUrl& url);
    // websocket_stream_upgrade.hpp: the websocket handshake.
    asio::awaitable<Status<WsError>> upgrade(const WsUrl& url);

    // websocket_stream_read.hpp: the reader task.
    void start_reader();
    static asio::awaitable<void> read_loop(std::shared_ptr<StreamConnection> self);
    WsError read_error(const error_code& ec) const;

    // websocket_stream_write.hpp: sends, pings and the close, one at a time.
    // `borrowed`, when it is not null, is the payload of a binary send in
    // place of `payload`.
    static asio::awaitable<Status<WsError>> write_here(std::shared_ptr<StreamConnection> self,
                                                       WriteKind kind, std::string payload,
                                                       std::span<const char> borrowed = {});
    asio::awaitable<Status<WsError>> write_now(WriteKind kind, std::string payload,
                                               std::span<const char> borrowed);

    asio::any_io_executor strand_;
    std::unique_ptr<Extra> extra_;  // before ws_, which may refer to it
    websocket::stream<Next> ws_;
    tcp::resolver* resolver_ = nullptr;  // while resolving, so a drop can cancel it
    bool connecting_ = false;
    std::shared_ptr<runtime::Notify> connect_over_;  // while connecting: the steps ended or gave up
    bool abandoned_ = false;
    bool writing_ = false;
    bool closing_ = false;      // close() was called
    bool half_closed_ = false;  // half_close() was called: nothing more goes out
    bool peer_closed_ = false;  // the server's close frame arrived
    runtime::Notify write_free_;
    // Why the connection was given up from outside a step (a time limit, the
    // token): the steps report this instead of the error they then get.
    std::optional<WsError> broken_;
    std::optional<WsError> ended_;  // how the reader's stream ended
};

}  // namespace velnor::net::detail
