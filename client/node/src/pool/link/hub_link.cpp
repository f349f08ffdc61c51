#include "pool/link/hub_link.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "pool/stream/ws_byte_stream.hpp"
#include "protocol/crypto.hpp"

namespace velnor::node::pool::link {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using platform::IoError;
using platform::IoErrorKind;

namespace {

// Hexadecimal digits of either case, as the hub writes stream ids.
bool is_stream_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return text::hex_value(c) >= 0; });
}

IoError broken_pipe(const net::WsError& error) {
    return platform::io_error(IoErrorKind::BrokenPipe, error.text);
}

// ---- Splicing ----------------------------------------------------------------------

using Carried = Result<std::uint64_t, IoError>;

// One direction of a splice: the bytes copied, or the first error.
awaitable<Carried> splice_direction(net::ByteReader& reader, net::ByteWriter& writer) {
    std::vector<char> buffer(kSpliceBufferBytes);
    std::uint64_t total = 0;
    for (;;) {
        const net::IoCount n = co_await reader.read_some(buffer);
        if (!n)
            co_return Err(n.error());
        if (*n == 0)
            break;
        const net::IoStatus written = co_await net::write_all(writer, std::span(buffer).first(*n));
        if (!written)
            co_return Err(written.error());
        // The next read may wait: what was written must not wait with it.
        const net::IoStatus flushed = co_await writer.flush();
        if (!flushed)
            co_return Err(flushed.error());
        total += *n;
    }
    const net::IoStatus flushed = co_await writer.flush();
    if (!flushed)
        co_return Err(flushed.error());
    const net::IoStatus ended = co_await writer.shutdown();
    if (!ended)
        co_return Err(ended.error());
    co_return total;
}

// Stops the other direction of a splice as soon as one fails.
struct CancelAtFirstFailure {
    asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                         const Carried& carried) const {
        return thrown || !carried ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

}  // namespace

Result<HubLinkRequest, IoError> hub_link_request(std::string_view hub_url,
                                                 const HubLinkTarget& target) {
    HubLinkRequest request;
    if (const auto* open = std::get_if<HubLinkTarget::Open>(&target.value)) {
        if (!crypto::is_lower_hex_64(open->to))
            return Err(platform::io_error(IoErrorKind::InvalidInput, std::string(kBadNodeId)));
        request.path_query =
            fmt::format("{}?to={}&purpose={}&generation={}", kHubLinkPath, open->to,
                        protocol::purpose_word(open->purpose), open->generation);
    } else {
        const auto& accept = std::get<HubLinkTarget::Accept>(target.value);
        if (!is_stream_id(accept.stream))
            return Err(platform::io_error(IoErrorKind::InvalidInput, std::string(kBadStreamId)));
        request.path_query = fmt::format("{}?accept={}", kHubLinkPath, accept.stream);
    }
    std::string address(hub_url);
    if (const auto at = address.find("http"); at != std::string::npos)
        address.replace(at, 4, "ws");
    request.url = address + request.path_query;
    if (auto parsed = net::parse_ws_url(request.url); !parsed)
        return Err(broken_pipe(parsed.error()));
    return request;
}

net::WsOptions hub_link_ws_options(const protocol::RequestSignature& signature) {
    net::WsOptions options;
    // Beast bounds whole messages; a frame is never larger than its message.
    options.max_message_bytes = kLinkMaxMessageBytes;
    // A whole message of the byte stream in one frame and one write: at the
    // client's 4 KiB a 256 KiB message went out as 64 frames, and the hub
    // and the peer paid for each.
    options.write_buffer_bytes = stream::kWsMaxWriteBytes;
    options.headers = {
        {"x-velnor-node", signature.node_id},
        {"x-velnor-ts", std::to_string(signature.ts)},
        {"x-velnor-nonce", signature.nonce},
        {"x-velnor-sig", signature.sig},
    };
    return options;
}

awaitable<Result<net::WebSocket, IoError>> open_hub_link(HubAccess hub, HubLinkTarget target) {
    auto request = hub_link_request(hub.hub_url, target);
    if (!request)
        co_return Err(std::move(request).error());
    const protocol::RequestSignature signature =
        protocol::sign_request(*hub.identity, "GET", request->path_query, "", velnor::unix_now());
    auto ws = co_await net::ws_connect(request->url, hub.shutdown, hub_link_ws_options(signature));
    if (!ws)
        co_return Err(broken_pipe(ws.error()));
    co_return std::move(*ws);
}

awaitable<void> splice_link(net::ByteStreamHalves local, net::ByteStreamHalves link) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, up_thrown, up, down_thrown, down] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, splice_direction(*local.reader, *link.writer), asio::deferred),
            asio::co_spawn(ex, splice_direction(*link.reader, *local.writer), asio::deferred))
            .async_wait(CancelAtFirstFailure{}, asio::deferred);
    // The direction that failed first is the one to report; the other was
    // abandoned because of it.
    for (const std::size_t which : order) {
        const std::exception_ptr& thrown = which == 0 ? up_thrown : down_thrown;
        if (thrown)
            std::rethrow_exception(thrown);
        const Carried& carried = which == 0 ? up : down;
        if (!carried) {
            LOG_DEBUG(kLinkLogTarget, "Link ended",
                      log::kv("error", platform::display(carried.error())));
            co_return;
        }
    }
    LOG_DEBUG(kLinkLogTarget, "Link closed", log::kv("up", *up), log::kv("down", *down));
}

}  // namespace velnor::node::pool::link
