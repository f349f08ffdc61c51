// ws:// connections: the websocket straight over TCP.
#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

namespace {

struct PlainTraits {
    using Next = tcp::socket;
    struct Extra {};

    static Next make_next(const asio::any_io_executor& strand, Extra&) { return Next(strand); }

    static asio::awaitable<Status<WsError>> secure(Next&, const WsUrl&) { co_return Ok{}; }

    static bool is_truncated(const error_code&) { return false; }
};

}  // namespace

std::shared_ptr<WsConnection> make_plain_connection(asio::any_io_executor strand,
                                                    const WsOptions& options) {
    return std::make_shared<StreamConnection<PlainTraits>>(std::move(strand), options,
                                                           std::make_unique<PlainTraits::Extra>());
}

}  // namespace velnor::net::detail
