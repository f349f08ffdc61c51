/*
 * Answers link offers that reach this node through the hub. It takes a snapshot of the assigned
 * generation and role, looks up the head engine for an API offer, and lets the protocol's decision
 * function say whether the offer fits. An RPC offer then joins the hub link to the local RPC
 * server, with seeding when a context exists for that generation; an API offer hands the link to
 * the head's request server. Nothing is returned to the caller: ignored offers and failures end in
 * the log.
 */
#include "pool/dispatch/hub_offers.hpp"

#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "pool/head/proxy.hpp"
#include "pool/link/hub_link.hpp"
#include "pool/node/context.hpp"
#include "pool/seed/command_stream.hpp"
#include "pool/stream/pump.hpp"
#include "pool/stream/ws_byte_stream.hpp"

namespace velnor::node::pool::dispatch {

namespace asio = boost::asio;
using asio::awaitable;
using link::HubLinkTarget;
using net::ByteStreamHalves;
using platform::IoError;

namespace {

constexpr std::string_view kSessionLogTarget = "velnor_node::pool::session";
constexpr std::string_view kHeadLogTarget = "velnor_node::pool::head";
// How much of the opening node's id the head's log shows.
constexpr std::size_t kFromShown = 12;

std::string optional_text(const std::optional<IoError>& error) {
    return error ? platform::display(*error) : std::string("none");
}

// The node's assignment as copied at one moment; an empty field means that none is set.
struct Assigned {
    std::optional<std::uint64_t> generation;
    std::optional<std::string> role;
};

// Both fields are copied inside a single read, so generation and role belong together and do not
// change while the offer is being handled.
Assigned read_assignment(const PoolContext& ctx) {
    return ctx.engine.read([](const EngineStatus& status) {
        return Assigned{status.generation, status.role};
    });
}

// The checks in their order; false (and logged) when the offer is ignored.
bool offer_fits(const protocol::LinkOffer& offer, const Assigned& assigned,
                const std::shared_ptr<HeadEngine>& head) {
    // A view into `assigned.role`, valid because the caller keeps `assigned` alive for the whole
    // call.
    std::optional<std::string_view> role;
    if (assigned.role)
        role = *assigned.role;
    // A head engine left from generation 4 does not count as ready for an offer of generation 5.
    // For an RPC offer the caller passes a null head, so this is false there.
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
    // Reached only by a value that matches no case above; such an offer is refused. With no
    // default label, compilers that check switches can point out a decision added later.
    return false;
}

// Returns null when the slot belongs to another generation: with the slot at 4 and an offer for 5,
// the link is spliced without seeding. The returned shared_ptr keeps the context alive even if the
// slot is replaced while the link runs.
std::shared_ptr<const seed::SeedContext> seeder_of(const OfferServing& serving,
                                                   std::uint64_t generation) {
    return serving.seeding->read([generation](const seed::SeedingSlot& slot) {
        return slot.generation == generation ? slot.seeder : nullptr;
    });
}

// The command stream towards the engine, seeding what the head announces,
// and the engine's answers back over the link, until both have ended.
awaitable<void> carry_seeded_rpc(net::ByteStreamHalves link, net::ByteStreamHalves engine,
                                 std::shared_ptr<const seed::SeedContext> seeder) {
    using namespace asio::experimental::awaitable_operators;
    // The server takes over the link's reader and the engine's writer; the pump borrows the
    // opposite halves from this frame. Each side reports failure as a value, so an error in one
    // direction does not cancel the other.
    auto [inbound, outbound] =
        co_await (seed::rpc_command_stream_server(std::move(link.reader), std::move(engine.writer),
                                                  std::move(seeder)) &&
                  stream::copy_pump(*engine.reader, *link.writer, nullptr,
                                    stream::PumpSide::request, stream::PumpWriter::hub_link));
    if (inbound && outbound) {
        LOG_DEBUG(link::kLinkLogTarget, "RPC link closed", log::kv("hits", inbound->first),
                  log::kv("seeded", inbound->second), log::kv("down", *outbound));
        co_return;
    }
    // At least one side failed. The side that finished normally is logged as "none", so the line
    // shows which direction broke.
    std::optional<IoError> in_error;
    std::optional<IoError> out_error;
    if (!inbound)
        in_error = inbound.error();
    if (!outbound)
        out_error = outbound.error();
    LOG_DEBUG(link::kLinkLogTarget, "RPC link ended", log::kv("inbound", optional_text(in_error)),
              log::kv("outbound", optional_text(out_error)));
}

// `offer` is a reference held across suspensions. That works because accept_hub_link keeps the
// offer in its own frame and awaits this coroutine directly; spawning it as a separate task would
// need a copy.
awaitable<void> accept_rpc_link(const protocol::LinkOffer& offer, OfferServing serving) {
    // Connected before the hub link is opened, so an unreachable engine ends the attempt without a
    // websocket being set up for it.
    auto engine = co_await net::connect_loopback(serving.rpc_port);
    if (!engine) {
        LOG_WARN(kSessionLogTarget, "RPC link: engine not reachable",
                 log::kv("error", platform::display(engine.error())));
        co_return;
    }
    // Chosen once by the offer's generation, not by the current one; a later change of the slot
    // does not affect this link.
    auto seeder = seeder_of(serving, offer.generation);
    // Named before the co_await: see the g++ 12 trap in runtime/race.hpp.
    HubLinkTarget target{HubLinkTarget::Accept{offer.stream}};
    auto ws = co_await link::open_hub_link(hub_access(serving.ctx), std::move(target));
    if (!ws) {
        LOG_WARN(kSessionLogTarget, "RPC link accept failed",
                 log::kv("error", platform::display(ws.error())));
        co_return;
    }
    // The byte stream turns off Nagle's delay on its socket.
    const auto strand = ws->executor();
    // The strand had to be taken before this line, which moves the websocket out of `ws`.
    net::ByteStreamHalves link = stream::ws_byte_stream(std::move(*ws));
    net::ByteStreamHalves local = net::tcp_byte_stream(std::move(*engine));
    if (seeder) {
        auto carrying = carry_seeded_rpc(std::move(link), std::move(local), std::move(seeder));
        co_await stream::on_carrier_strand(strand, std::move(carrying));
    } else {
        // The argument order is the reverse of carry_seeded_rpc: local side first, then the link.
        // Both have the same type, so the compiler does not notice a swap.
        auto splicing = link::splice_link(std::move(local), std::move(link));
        co_await stream::on_carrier_strand(strand, std::move(splicing));
    }
}

// `offer` is borrowed from the caller's frame here too. `head` is an owning pointer, handed on to
// the request server, so the engine that passed the check is the one that serves.
awaitable<void> accept_api_link(const protocol::LinkOffer& offer, OfferServing serving,
                                std::shared_ptr<HeadEngine> head) {
    HubLinkTarget target{HubLinkTarget::Accept{offer.stream}};
    auto ws = co_await link::open_hub_link(hub_access(serving.ctx), std::move(target));
    if (!ws) {
        LOG_WARN(kSessionLogTarget, "API link accept failed",
                 log::kv("error", platform::display(ws.error())));
        co_return;
    }
    net::ByteStreamHalves link = stream::ws_byte_stream(std::move(*ws));
    auto served = co_await head::serve_head_request(std::move(link), std::move(head));
    if (!served) {
        // An id shorter than 12 characters is shown whole, as substr stops at the end of the
        // string.
        LOG_DEBUG(kHeadLogTarget, "API link ended",
                  log::kv("error", platform::display(served.error())),
                  log::kv("from", offer.from.substr(0, kFromShown)));
    }
}

}  // namespace

// Takes both arguments by value so that the frame owns them for the life of the link, whatever the
// starter does with its own.
awaitable<void> accept_hub_link(protocol::LinkOffer offer, OfferServing serving) {
    const Assigned assigned = read_assignment(*serving.ctx);
    std::shared_ptr<HeadEngine> head;
    if (offer.purpose == protocol::LinkPurpose::api)
        head = current_head(*serving.ctx);
    // The head checked here is the same pointer that is passed on below. Looking it up again after
    // the check could yield an engine of another generation.
    if (!offer_fits(offer, assigned, head))
        co_return;
    if (offer.purpose == protocol::LinkPurpose::rpc)
        co_await accept_rpc_link(offer, std::move(serving));
    else
        co_await accept_api_link(offer, std::move(serving), std::move(head));
}

}  // namespace velnor::node::pool::dispatch
