/*
 * Reads a hub message from JSON into the ToNode variant. from_json has json::read_tagged turn
 * `type` into an index and hold the other members, then a switch hands those to the reader for
 * that kind, and read_variant_members stores the result. A signed message stops at its two texts:
 * its body is checked and read by verify_signed_order, whose SignedOrder brings the inner order
 * back through the same from_json and then asks is_order about it. The switch and tag_word both
 * depend on to_node_tags listing its words in the order of the variant's alternatives.
 */
#include "protocol/to_node.hpp"

#include <utility>

#include "protocol/debug_text.hpp"

namespace velnor::protocol {

namespace {

using json::ObjectReader;
using json::ReadContext;
using json::ReadStatus;

// Reads into a local value and moves it into `out` only on success, so a failed read leaves the
// previous message in `out` untouched. The alternative's type is deduced from the reader passed
// in, which is why the calls in the switch need not name it.
template <class Variant>
ReadStatus read_variant_members(const json::Value& content, ToNode& out, ReadContext& ctx,
                                ReadStatus (*read)(const json::Value&, Variant&, ReadContext&)) {
    Variant variant;
    if (ReadStatus st = read(content, variant, ctx); !st)
        return st;
    out.value = std::move(variant);
    return Ok{};
}

ReadStatus read_challenge(const json::Value& c, ToNode::Challenge& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Challenge")
        .required("protocol", out.protocol)
        .required("nonce", out.nonce)
        .finish();
}

ReadStatus read_welcome(const json::Value& c, ToNode::Welcome& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Welcome")
        .required("node_id", out.node_id)
        .finish();
}

ReadStatus read_reject(const json::Value& c, ToNode::Reject& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Reject")
        .required("reason", out.reason)
        .finish();
}

// The assignment's members sit directly beside `type` in the message, not under a key of their
// own, so the whole content goes to the assignment's reader.
ReadStatus read_assign(const json::Value& c, ToNode::Assign& out, ReadContext& ctx) {
    return from_json(c, out.assignment, ctx);
}

ReadStatus read_release(const json::Value& c, ToNode::Release& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Release")
        .required("generation", out.generation)
        .finish();
}

// Flat like the assignment: the offer's members are those of the message itself.
ReadStatus read_link(const json::Value& c, ToNode::Link& out, ReadContext& ctx) {
    return from_json(c, out.offer, ctx);
}

ReadStatus read_update_lease(const json::Value& c, ToNode::UpdateLease& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::UpdateLease")
        .required("granted", out.granted)
        .required("retry_secs", out.retry_secs)
        .finish();
}

// A message without `layers` still reads; one without `generation` or `model` fails.
ReadStatus read_prefetch(const json::Value& c, ToNode::Prefetch& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Prefetch")
        .required("generation", out.generation)
        .required("model", out.model)
        .optional("layers", out.layers)
        .finish();
}

// `body` stays an unparsed string because the signature covers its exact bytes. Parsing it here
// and writing it out again could change spacing or member order, and the signature would no longer
// verify.
ReadStatus read_signed(const json::Value& c, ToNode::Signed& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant ToNode::Signed")
        .required("body", out.body)
        .required("sig", out.sig)
        .finish();
}

}  // namespace

ReadStatus from_json(const json::Value& v, ToNode& out, ReadContext& ctx) {
    static constexpr json::TagSpec spec{"type", to_node_tags, "internally tagged enum ToNode"};
    auto tagged = json::read_tagged(v, ctx, spec);
    if (!tagged)
        return Err(std::move(tagged).error());
    // The variant's members come from the held members, which carry no source
    // offsets: their faults have no position.
    const json::Value& c = tagged->content;
    // The numbers are positions in to_node_tags, so a word inserted in the middle shifts every
    // case after it. Index 4, for instance, goes to read_release, which requires `generation` and
    // leaves a ToNode::Release in `out`.
    switch (tagged->variant) {
        case 0:
            return read_variant_members(c, out, ctx, read_challenge);
        case 1:
            return read_variant_members(c, out, ctx, read_welcome);
        case 2:
            return read_variant_members(c, out, ctx, read_reject);
        case 3:
            return read_variant_members(c, out, ctx, read_assign);
        case 4:
            return read_variant_members(c, out, ctx, read_release);
        case 5:
            return read_variant_members(c, out, ctx, read_link);
        case 6:
            return read_variant_members(c, out, ctx, read_update_lease);
        case 7:
            return read_variant_members(c, out, ctx, read_prefetch);
        // Stands for index 8, the signed message, but takes any higher index as well: a kind added
        // at the end needs its own case above, or its members are read as `body` and `sig`.
        default:
            return read_variant_members(c, out, ctx, read_signed);
    }
}

Result<ToNode, json::Error> read_to_node(std::string_view text) {
    return json::read<ToNode>(text);
}

// Decides what may travel inside a signed message. Challenge, Welcome, Reject and Signed are not
// orders, so a signed message cannot wrap another. A new kind of order has to be listed here, or
// verify_signed_order refuses it as malformed even when its signature is good.
bool is_order(const ToNode& message) {
    return std::holds_alternative<ToNode::Assign>(message.value) ||
           std::holds_alternative<ToNode::Release>(message.value) ||
           std::holds_alternative<ToNode::Link>(message.value) ||
           std::holds_alternative<ToNode::UpdateLease>(message.value) ||
           std::holds_alternative<ToNode::Prefetch>(message.value);
}

// The reverse of the lookup in from_json: the index of the alternative held picks the word, with
// no check that the two lists agree.
std::string_view tag_word(const ToNode& message) {
    return to_node_tags[message.value.index()];
}

// Assign and Link wrap a single record, so they show that record's own text in parentheses; the
// other kinds list their fields by name. As in the other visitors, a kind without an overload does
// not compile.
std::string debug_text(const ToNode& message) {
    struct Render {
        std::string operator()(const ToNode::Challenge& m) const {
            return debug::Fields("Challenge")
                .field("protocol", m.protocol)
                .field("nonce", m.nonce)
                .done();
        }
        std::string operator()(const ToNode::Welcome& m) const {
            return debug::Fields("Welcome").field("node_id", m.node_id).done();
        }
        std::string operator()(const ToNode::Reject& m) const {
            return debug::Fields("Reject").field("reason", m.reason).done();
        }
        std::string operator()(const ToNode::Assign& m) const {
            return "Assign(" + debug_text(m.assignment) + ")";
        }
        std::string operator()(const ToNode::Release& m) const {
            return debug::Fields("Release").field("generation", m.generation).done();
        }
        std::string operator()(const ToNode::Link& m) const {
            return "Link(" + debug_text(m.offer) + ")";
        }
        std::string operator()(const ToNode::UpdateLease& m) const {
            return debug::Fields("UpdateLease")
                .field("granted", m.granted)
                .field("retry_secs", m.retry_secs)
                .done();
        }
        std::string operator()(const ToNode::Prefetch& m) const {
            return debug::Fields("Prefetch")
                .field("generation", m.generation)
                .field("model", m.model)
                .field("layers", m.layers)
                .done();
        }
        std::string operator()(const ToNode::Signed& m) const {
            return debug::Fields("Signed").field("body", m.body).field("sig", m.sig).done();
        }
    };
    return std::visit(Render{}, message.value);
}

}  // namespace velnor::protocol
