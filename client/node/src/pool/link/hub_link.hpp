// Links relayed by the hub. Each of the two nodes opens a websocket to the
// hub's "/pool/v1/link": the node that wants the link names the target node,
// the purpose and the generation; the hub offers the link to the target over
// its hub session (a `link` order), and the target accepts it with the
// offer's stream id. The hub then carries every Binary message from one
// websocket to the other, and the link carries the bytes of one forwarded
// connection, nothing else.
//
//   auto ws = co_await open_hub_link(ctx, HubLinkTarget{HubLinkTarget::Open{worker, rpc, 12}});
//   if (!ws) ...                                   // an I/O error, nothing retried
//   co_await splice_link(net::tcp_byte_stream(std::move(socket)), stream::ws_byte_stream(*ws));
//
//   // the hub session, for each offer of a verified `link` order:
//   runtime::spawn_task(executor, accept_hub_link(offer, sctx), "hub link");
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "net/websocket.hpp"
#include "protocol/assignment.hpp"
#include "protocol/identity.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool::link {

inline constexpr std::string_view kLinkLogTarget = "velnor_node::pool::link";

inline constexpr std::string_view kHubLinkPath = "/pool/v1/link";
// Both sides accept link messages and frames up to this size; a side sends at
// most 256 KiB per message (stream/ws_byte_stream.hpp).
inline constexpr std::size_t kLinkMaxMessageBytes = 4194304;
// Each direction of a splice copies through a buffer of this size.
inline constexpr std::size_t kSpliceBufferBytes = 262144;

inline constexpr std::string_view kBadStreamId = "bad stream id";
// The target's id goes into the address as it is, so it must be a node id.
inline constexpr std::string_view kBadNodeId = "bad node id";

// Which of the two link requests to make.
struct HubLinkTarget {
    // The node that wants the link.
    struct Open {
        std::string to;  // the target's node id: 64 lower-case hexadecimal digits
        protocol::LinkPurpose purpose = protocol::LinkPurpose::rpc;
        std::uint64_t generation = 0;
    };
    // The node that was offered the link.
    struct Accept {
        std::string stream;  // the offer's stream id: hexadecimal digits, possibly none
    };
    std::variant<Open, Accept> value;
};

// Where a link request goes and what its signature covers.
struct HubLinkRequest {
    std::string url;         // "ws://" or "wss://", the hub's host, port and path, then path_query
    std::string path_query;  // "/pool/v1/link?..." exactly as sent and signed
};

// The request for `target` at the hub address `hub_url` ("http://..." or
// "https://..."): the first "http" of the address becomes "ws", then the
// path and its query follow, values unencoded. Fails before any traffic with
// InvalidInput "bad stream id" (a stream id with a character that is no
// ASCII hexadecimal digit) or "bad node id" (a target that is not 64
// lower-case hexadecimal digits), and with BrokenPipe and the websocket
// client's text for an address the client cannot use.
Result<HubLinkRequest, platform::IoError> hub_link_request(std::string_view hub_url,
                                                           const HubLinkTarget& target);

// The websocket settings of a link, with the request's four signed headers
// (x-velnor-node, x-velnor-ts, x-velnor-nonce, x-velnor-sig, in this order):
// messages and frames up to 4 MiB.
net::WsOptions hub_link_ws_options(const protocol::RequestSignature& signature);

// What a link request needs of the node: the hub's address, the key that
// signs the request (sharing the ownership of the record that holds it)
// and the run's shutdown.
struct HubAccess {
    std::string hub_url;
    std::shared_ptr<const protocol::SigningKey> identity;
    runtime::CancellationToken shutdown;
};

// One signed request to the hub, with no time limit of its own beyond the
// websocket client's; a failure is BrokenPipe with the websocket client's
// text (or an error of hub_link_request). The connect gives up when the
// pool run shuts down.
boost::asio::awaitable<Result<net::WebSocket, platform::IoError>> open_hub_link(
    HubAccess hub, HubLinkTarget target);

// Copies a local connection and a link both ways at once until both
// directions have ended, each through its own 256 KiB buffer, flushing after
// every chunk; a direction whose reader ends shuts its writer down (a TCP
// half close, a websocket Close). Ends at the first error of either
// direction, abandoning the other. Logs "Link closed" {up, down} or "Link
// ended" {error}.
boost::asio::awaitable<void> splice_link(net::ByteStreamHalves local, net::ByteStreamHalves link);

}  // namespace velnor::node::pool::link
