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
#include "pool/context.hpp"
#include "pool/head/proxy.hpp"
#include "pool/link/pump.hpp"
#include "pool/link/ws_byte_stream.hpp"
#include "pool/seed/command_stream.hpp"
#include "pool/session/assignment_state.hpp"
#include "protocol/crypto.hpp"

namespace velnor::node::pool::link {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using platform::IoError;
using platform::IoErrorKind;

namespace {

constexpr std::string_view kHeadLogTarget = "velnor_node::pool::head";
// How much of the opening node's id the head's log shows.
constexpr std::size_t kFromShown = 12;

// Hexadecimal digits of either case, as the hub writes stream ids.
bool is_stream_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return text::hex_value(c) >= 0; });
}

IoError broken_pipe(const net::WsError& error) {
    return platform::io_error(IoErrorKind::BrokenPipe, error.text);
}

std::string optional_text(const std::optional<IoError>& error) {
    return error ? platform::display(*error) : std::string("none");
}

// ---- Splicing ----------------------------------------------------------------------

using Carried = Result<std::uint64_t, IoError>;

// One direction of a splice: the bytes copied, or the first error.
awaitable<Carried> splice_direction(ByteReader& reader, ByteWriter& writer) {
    std::vector<char> buffer(kSpliceBufferBytes);
    std::uint64_t total = 0;
    for (;;) {
        const IoCount n = co_await reader.read_some(buffer);
        if (!n)
            co_return Err(n.error());
        if (*n == 0)
            break;
        const IoStatus written = co_await write_all(writer, std::span(buffer).first(*n));
        if (!written)
            co_return Err(written.error());
        // The next read may wait: what was written must not wait with it.
        const IoStatus flushed = co_await writer.flush();
        if (!flushed)
            co_return Err(flushed.error());
        total += *n;
    }
    const IoStatus flushed = co_await writer.flush();
    if (!flushed)
        co_return Err(flushed.error());
    const IoStatus ended = co_await writer.shutdown();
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

// ---- Accepting an offer --------------------------------------------------------------

struct Assigned {
    std::optional<std::uint64_t> generation;
    std::optional<std::string> role;
};

Assigned read_assignment(const PoolContext& ctx) {
    return ctx.engine.read([](const EngineStatus& status) {
        return Assigned{status.generation, status.role};
    });
}

// The checks in their order; false (and logged) when the offer is ignored.
bool offer_fits(const protocol::LinkOffer& offer, const Assigned& assigned,
                const std::shared_ptr<HeadEngine>& head) {
    std::optional<std::string_view> role;
    if (assigned.role)
        role = *assigned.role;
    const bool head_ready = head != nullptr && head->generation == offer.generation;
    const protocol::LinkDecision decision =
        protocol::decide_link_offer(offer, assigned.generation, role, head_ready);
    const std::string_view message = protocol::link_decision_message(decision);
    switch (decision) {
        case protocol::LinkDecision::join_rpc_server:
        case protocol::LinkDecision::serve_api:
            return true;
        case protocol::LinkDecision::other_generation:
            LOG_DEBUG(
                kSessionLogTarget, message, log::kv("offered", offer.generation),
                log::kv("generation", assigned.generation ? std::to_string(*assigned.generation)
                                                          : std::string("none")));
            return false;
        case protocol::LinkDecision::role_mismatch:
            LOG_DEBUG(kSessionLogTarget, message,
                      log::kv("purpose", protocol::purpose_word(offer.purpose)),
                      log::kv("role", assigned.role.value_or("none")));
            return false;
        case protocol::LinkDecision::head_not_ready:
            LOG_DEBUG(kSessionLogTarget, message);
            return false;
    }
    return false;
}

awaitable<Result<tcp::socket, IoError>> connect_rpc_server(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Err(io_error_from(ec));
    co_return std::move(socket);
}

std::shared_ptr<const seed::SeedContext> seeder_of(const SessionContext& sctx,
                                                   std::uint64_t generation) {
    return sctx.seeding.read([generation](const SeedingSlot& slot) {
        return slot.generation == generation ? slot.seeder : nullptr;
    });
}

// The command stream towards the engine, seeding what the head announces,
// and the engine's answers back over the link, until both have ended.
awaitable<void> carry_seeded_rpc(ByteStreamHalves link, ByteStreamHalves engine,
                                 std::shared_ptr<const seed::SeedContext> seeder) {
    using namespace asio::experimental::awaitable_operators;
    auto [inbound, outbound] = co_await (
        seed::rpc_command_stream_server(std::move(link.reader), std::move(engine.writer),
                                        std::move(seeder)) &&
        copy_pump(*engine.reader, *link.writer, nullptr, PumpSide::request, PumpWriter::hub_link));
    if (inbound && outbound) {
        LOG_DEBUG(kLinkLogTarget, "RPC link closed", log::kv("hits", inbound->first),
                  log::kv("seeded", inbound->second), log::kv("down", *outbound));
        co_return;
    }
    std::optional<IoError> in_error;
    std::optional<IoError> out_error;
    if (!inbound)
        in_error = inbound.error();
    if (!outbound)
        out_error = outbound.error();
    LOG_DEBUG(kLinkLogTarget, "RPC link ended", log::kv("inbound", optional_text(in_error)),
              log::kv("outbound", optional_text(out_error)));
}

awaitable<void> accept_rpc_link(const protocol::LinkOffer& offer,
                                std::shared_ptr<SessionContext> sctx) {
    auto engine = co_await connect_rpc_server(sctx->rpc_port);
    if (!engine) {
        LOG_WARN(kSessionLogTarget, "RPC link: engine not reachable",
                 log::kv("error", platform::display(engine.error())));
        co_return;
    }
    auto seeder = seeder_of(*sctx, offer.generation);
    // Named before the co_await: see the g++ 12 trap in runtime/race.hpp.
    HubLinkTarget target{HubLinkTarget::Accept{offer.stream}};
    auto ws = co_await open_hub_link(*sctx->ctx, std::move(target));
    if (!ws) {
        LOG_WARN(kSessionLogTarget, "RPC link accept failed",
                 log::kv("error", platform::display(ws.error())));
        co_return;
    }
    boost::system::error_code ignored;
    engine->set_option(tcp::no_delay(true), ignored);
    ByteStreamHalves link = ws_byte_stream(std::move(*ws));
    ByteStreamHalves local = tcp_byte_stream(std::move(*engine));
    if (seeder)
        co_await carry_seeded_rpc(std::move(link), std::move(local), std::move(seeder));
    else
        co_await splice_link(std::move(local), std::move(link));
}

awaitable<void> accept_api_link(const protocol::LinkOffer& offer,
                                std::shared_ptr<SessionContext> sctx,
                                std::shared_ptr<HeadEngine> head) {
    HubLinkTarget target{HubLinkTarget::Accept{offer.stream}};
    auto ws = co_await open_hub_link(*sctx->ctx, std::move(target));
    if (!ws) {
        LOG_WARN(kSessionLogTarget, "API link accept failed",
                 log::kv("error", platform::display(ws.error())));
        co_return;
    }
    ByteStreamHalves link = ws_byte_stream(std::move(*ws));
    auto served = co_await head::serve_head_request(std::move(link), std::move(head));
    if (!served) {
        LOG_DEBUG(kHeadLogTarget, "API link ended",
                  log::kv("error", platform::display(served.error())),
                  log::kv("from", offer.from.substr(0, kFromShown)));
    }
}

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
    options.write_buffer_bytes = kWsMaxWriteBytes;
    options.headers = {
        {"x-velnor-node", signature.node_id},
        {"x-velnor-ts", std::to_string(signature.ts)},
        {"x-velnor-nonce", signature.nonce},
        {"x-velnor-sig", signature.sig},
    };
    return options;
}

awaitable<Result<net::WebSocket, IoError>> open_hub_link(const PoolContext& ctx,
                                                         HubLinkTarget target) {
    auto request = hub_link_request(ctx.hub_url, target);
    if (!request)
        co_return Err(std::move(request).error());
    const protocol::RequestSignature signature =
        protocol::sign_request(ctx.identity, "GET", request->path_query, "", velnor::unix_now());
    auto ws = co_await net::ws_connect(request->url, ctx.shutdown, hub_link_ws_options(signature));
    if (!ws)
        co_return Err(broken_pipe(ws.error()));
    co_return std::move(*ws);
}

awaitable<void> splice_link(ByteStreamHalves local, ByteStreamHalves link) {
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

awaitable<void> accept_hub_link(protocol::LinkOffer offer, std::shared_ptr<SessionContext> sctx) {
    const Assigned assigned = read_assignment(*sctx->ctx);
    std::shared_ptr<HeadEngine> head;
    if (offer.purpose == protocol::LinkPurpose::api)
        head = current_head(*sctx->ctx);
    if (!offer_fits(offer, assigned, head))
        co_return;
    if (offer.purpose == protocol::LinkPurpose::rpc)
        co_await accept_rpc_link(offer, std::move(sctx));
    else
        co_await accept_api_link(offer, std::move(sctx), std::move(head));
}

}  // namespace velnor::node::pool::link
