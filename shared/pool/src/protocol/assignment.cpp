/*
 * Reads, checks and writes the assignment that makes a node a worker or a head, along with the
 * link offers that refer to it. The from_json overloads build the structures from parsed JSON,
 * to_json writes them back and debug_text gives a diagnostic form. Between these stand the rules
 * applied to an assignment: how split sizes become weights and layer positions, whether a share
 * fits the local budgets, and how a link offer is answered. The functions share no changing state.
 * Failed reads and checks are returned as errors, with texts that name the sizes or fields
 * concerned.
 */
#include "protocol/assignment.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "protocol/debug_text.hpp"

namespace velnor::protocol {

namespace {

using json::Error;
using json::ReadContext;
using json::ReadStatus;

// Serves as the share of a head whose real share can't be computed, so that it exceeds any smaller
// budget.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The order must match the alternatives of the variant in Role: role_word indexes this table with
// the variant's index, and reading a role takes index 0 as a worker.
constexpr std::string_view role_tags[] = {"worker", "head"};
// The order must match the numeric values of LinkPurpose, because the code casts between the enum
// and an index in both directions.
constexpr std::string_view purpose_words[] = {"rpc", "api"};

// The tag of a role: its word, or its index as a whole number.
Result<std::size_t, Error> read_role_tag(const json::Value& v, ReadContext& ctx) {
    if (v.kind() == json::Kind::unsigned_integer) {
        // The index form accepts 0 and 1. The upper limit is also written out in the error text
        // below, so both have to change when a role is added.
        if (v.as_u64() < std::size(role_tags))
            return static_cast<std::size_t>(v.as_u64());
        return Err(ctx.invalid_value(v, "variant index 0 <= i < 2"));
    }
    return json::read_variant(v, ctx, role_tags);
}

ReadStatus read_worker(const json::Value& content, Role::Worker& out, ReadContext& ctx) {
    return json::ObjectReader(content, ctx, "struct variant Role::Worker")
        .required("mem_limit_bytes", out.mem_limit_bytes)
        .defaulted("ram_bytes", out.ram_bytes)
        .optional("head_peer", out.head_peer)
        .optional("layers", out.layers)
        .finish();
}

ReadStatus read_head(const json::Value& content, Role::Head& out, ReadContext& ctx) {
    return json::ObjectReader(content, ctx, "struct variant Role::Head")
        .required("peers", out.peers)
        .required("split_bytes", out.split_bytes)
        .finish();
}

void write_u64_list(json::Writer& w, const std::vector<std::uint64_t>& items) {
    w.begin_array();
    for (std::uint64_t x : items)
        w.uint_value(x);
    w.end_array();
}

}  // namespace

std::string_view role_word(const Role& role) {
    return role_tags[role.value.index()];
}

std::string_view purpose_word(LinkPurpose purpose) {
    return purpose_words[static_cast<std::size_t>(purpose)];
}

// True only for two worker roles with the same generation, model and memory sizes but a different
// head_peer. Two identical assignments give false, and so does any pair that includes a head.
bool only_head_peer_changed(const Assignment& held, const Assignment& next) {
    const auto* a = std::get_if<Role::Worker>(&held.role.value);
    const auto* b = std::get_if<Role::Worker>(&next.role.value);
    if (a == nullptr || b == nullptr)
        return false;
    return held.generation == next.generation && held.model == next.model &&
           a->mem_limit_bytes == b->mem_limit_bytes && a->ram_bytes == b->ram_bytes &&
           a->head_peer != b->head_peer;
}

// ---- Split weights and layer placement ------------------------------------------

std::uint64_t split_weight(std::uint64_t bytes) {
    // Whole MiB, rounded down but never below 1: 1572864 bytes give 1, 0 bytes give 1 and 3 GiB
    // give 3072. The lower limit also keeps the total in worker_positions above zero, which it
    // divides by.
    return std::max<std::uint64_t>(bytes / 1048576, 1);
}

// Joins the weights with commas, so 2147483648 and 500000 bytes give "2048,1". An empty split
// gives an empty string. worker_positions uses the same weights, and the two must stay in step for
// the computed layers to match this argument.
std::string tensor_split_arg(std::span<const std::uint64_t> split_bytes) {
    std::string out;
    for (std::size_t i = 0; i < split_bytes.size(); ++i) {
        if (i > 0)
            out += ',';
        out += std::to_string(split_weight(split_bytes[i]));
    }
    return out;
}

// Reads the number from names such as "blk.12.weight" or plain "blk.12", both giving 12. A name
// without the prefix gives nullopt.
std::optional<std::uint32_t> block_number(std::string_view tensor_name) {
    constexpr std::string_view prefix = "blk.";
    if (!tensor_name.starts_with(prefix))
        return std::nullopt;
    const std::string_view rest = tensor_name.substr(prefix.size());
    const char* end = rest.data() + rest.size();
    std::uint32_t number = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), end, number);
    // Covers a missing number, a minus sign, which from_chars refuses for unsigned types, and a
    // number too large for 32 bits.
    if (ec != std::errc() || ptr == rest.data())
        return std::nullopt;
    // The number must end the name or be followed by a dot, so "blk.12x" is not taken for block
    // 12.
    if (ptr != end && *ptr != '.')
        return std::nullopt;
    return number;
}

// Gives the highest block number plus one, not the number of different blocks: names with blocks 0
// and 5 give 6. Names without a block number are skipped, and if none has one the result is 0.
std::uint64_t layer_count(std::span<const std::string> tensor_names) {
    std::uint64_t n = 0;
    for (const std::string& name : tensor_names) {
        // The block number is widened before 1 is added, so the largest 32-bit number doesn't wrap
        // to 0.
        if (auto block = block_number(name))
            n = std::max<std::uint64_t>(n, std::uint64_t{*block} + 1);
    }
    return n;
}

// Gives the positions from 0 to n that fall on this worker's devices. Each device ends at its
// cumulative share of the weights, and position p goes to the first device whose bound is above p
// / (n + 1). With splits of 1 GiB and 3 GiB the bounds are 0.25 and 1, so for n = 7 device 0 gets
// positions 0 and 1 and device 1 gets 2 to 7.
std::vector<std::uint64_t> worker_positions(const WorkerLayers& layers, std::uint64_t n) {
    const std::vector<std::uint64_t>& split = layers.split_bytes;
    std::vector<std::uint64_t> positions;
    if (split.empty())
        return positions;
    // The bounds are compared in single precision, as the engine places
    // layers; computing them any other way moves a layer at the boundary.
    double total = 0;
    for (std::uint64_t bytes : split)
        total += static_cast<double>(split_weight(bytes));
    std::vector<float> bound(split.size());
    double running = 0;
    for (std::size_t i = 0; i < split.size(); ++i) {
        running += static_cast<double>(split_weight(split[i]));
        // Sums and quotients are formed in double and narrowed only here. The last bound is
        // exactly 1, because `running` has then added the same weights in the same order as
        // `total`.
        bound[i] = static_cast<float>(running / total);
    }
    const std::uint64_t first = layers.first_device;
    const std::uint64_t last = first + layers.devices;  // exclusive; cannot wrap from u32s
    // The range includes n, one position beyond layers 0 to n - 1, which is why the divisor below
    // is n + 1.
    for (std::uint64_t p = 0; p <= n; ++p) {
        const float x = static_cast<float>(static_cast<double>(p) / static_cast<double>(n + 1));
        // The last device is the fallback for a very large n, where the fraction can round to 1 in
        // single precision and no bound lies above it.
        std::size_t device = split.size() - 1;
        for (std::size_t i = 0; i < split.size(); ++i) {
            // The comparison is strict, so a position exactly on a bound belongs to the next
            // device: in the example above, 2 / 8 equals 0.25 and goes to device 1.
            if (x < bound[i]) {
                device = i;
                break;
            }
        }
        if (device >= first && device < last)
            positions.push_back(p);
    }
    return positions;
}

// ---- Checks at role start ---------------------------------------------------------

std::uint64_t head_share_bytes(const Role::Head& head, const ModelSpec& model) {
    // Without a split the head's own part is unknown, so the largest value is returned and the
    // budget check fails for any smaller budget.
    if (head.split_bytes.empty())
        return u64_max;
    std::uint64_t share = 0;
    // The first split entry is the head's own device, and the model's head_bytes come on top. A
    // sum that overflows is replaced by the largest value, since a wrapped sum could look small
    // enough to fit.
    if (__builtin_add_overflow(head.split_bytes.front(), model.head_bytes, &share))
        return u64_max;
    return share;
}

Status<std::string> check_head_budget(const Role::Head& head, const ModelSpec& model,
                                      std::uint64_t budget_bytes) {
    const std::uint64_t share = head_share_bytes(head, model);
    // A share equal to the budget is accepted.
    if (share > budget_bytes)
        return Err(fmt::format("head share {} B exceeds local budget {} B", share, budget_bytes));
    return Ok{};
}

std::uint64_t head_device_count(const Role::Head& head) {
    // Starts at 1 for the head's own device. Peers with 1 and 2 devices therefore give 4 in all.
    std::uint64_t devices = 1;
    for (const RpcPeer& peer : head.peers)
        devices += peer.devices;
    return devices;
}

// The split needs one entry for each device, the head's own included. With no peers, exactly one
// entry is expected.
Status<std::string> check_head_split(const Role::Head& head) {
    const std::uint64_t devices = head_device_count(head);
    if (head.split_bytes.size() != devices)
        return Err(
            fmt::format("split has {} entries for {} devices", head.split_bytes.size(), devices));
    return Ok{};
}

Status<std::string> check_worker_share(const Role::Worker& worker, std::uint64_t budget_bytes,
                                       std::uint64_t ram_budget_bytes) {
    // This check must come first: it keeps the unsigned subtraction below from wrapping to a huge
    // GPU part.
    if (worker.ram_bytes > worker.mem_limit_bytes)
        return Err(fmt::format("RAM part {} B exceeds share {} B", worker.ram_bytes,
                               worker.mem_limit_bytes));
    // The share includes the RAM part, so a share of 10 GiB with 4 GiB in RAM needs 6 GiB of GPU
    // budget. The two parts are then checked against separate budgets.
    const std::uint64_t gpu_part = worker.mem_limit_bytes - worker.ram_bytes;
    if (gpu_part > budget_bytes)
        return Err(fmt::format("GPU part {} B exceeds local budget {} B", gpu_part, budget_bytes));
    if (worker.ram_bytes > ram_budget_bytes)
        return Err(fmt::format("RAM part {} B exceeds local RAM budget {} B", worker.ram_bytes,
                               ram_budget_bytes));
    return Ok{};
}

// ---- Deciding on a link offer -------------------------------------------------------

LinkDecision decide_link_offer(const LinkOffer& offer, std::optional<std::uint64_t> generation,
                               std::optional<std::string_view> role, bool head_ready) {
    // The generation is compared before the role, so an offer from another generation is reported
    // as such even if the role would not fit either. A node without a generation matches no offer.
    if (!generation || *generation != offer.generation)
        return LinkDecision::other_generation;
    // An rpc link needs a worker and an api link needs a head. A role that is not set equals
    // neither word and ends as role_mismatch.
    if (offer.purpose == LinkPurpose::rpc)
        return role == "worker" ? LinkDecision::join_rpc_server : LinkDecision::role_mismatch;
    if (role != "head")
        return LinkDecision::role_mismatch;
    // Readiness matters only once generation and role fit, so head_not_ready is given only to a
    // node that is the head of this generation.
    return head_ready ? LinkDecision::serve_api : LinkDecision::head_not_ready;
}

// The two decisions that accept a link have no message and give an empty view. The switch has no
// default, so a compiler can warn when a new decision is not handled.
std::string_view link_decision_message(LinkDecision decision) {
    switch (decision) {
        case LinkDecision::other_generation:
            return "Link for another generation ignored";
        case LinkDecision::head_not_ready:
            return "API link before the head is ready";
        case LinkDecision::role_mismatch:
            return "Link does not match this node's role";
        case LinkDecision::join_rpc_server:
        case LinkDecision::serve_api:
            break;
    }
    return {};
}

// ---- JSON ---------------------------------------------------------------------------

ReadStatus from_json(const json::Value& v, WorkerLayers& out, ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct WorkerLayers")
        .required("split_bytes", out.split_bytes)
        .required("first_device", out.first_device)
        .required("devices", out.devices)
        .finish();
}

ReadStatus from_json(const json::Value& v, RpcPeer& out, ReadContext& ctx) {
    // Set before reading so that a peer without `devices` counts as one device. This matches
    // to_json, which leaves the member out when it is 1.
    out.devices = 1;
    return json::ObjectReader(v, ctx, "struct RpcPeer")
        .required("node_id", out.node_id)
        .optional("direct", out.direct)
        .optional("peer", out.peer)
        .defaulted("devices", out.devices)
        .finish();
}

// The tag may stand anywhere in the role's object, also last, so the other
// members are held until the object ends and the variant's members are then
// read from them.
ReadStatus from_json(const json::Value& v, Role& out, ReadContext& ctx) {
    if (v.is_cut())
        return Err(ctx.syntax_fault());
    if (!v.is_object())
        return Err(ctx.invalid_type(v, "internally tagged enum Role"));
    std::optional<std::size_t> variant;
    json::Object content;
    for (const json::Member& m : v.as_object()) {
        if (m.key != "role") {
            // Broken members are reported as they are met, so a syntax fault comes before a
            // missing or duplicate tag that would only show later.
            if (ReadContext::broken(m.value))
                return Err(ctx.syntax_fault());
            content.push_back(json::Member{m.key, m.value.without_offsets()});
            continue;
        }
        // A second tag is an error even if it repeats the first. This is checked before its value
        // is read, so an invalid second tag is also reported as a duplicate.
        if (variant) {
            Error e = json::duplicate_field("role");
            ctx.settle(e, v, m.key_end);
            return Err(std::move(e));
        }
        auto tag = read_role_tag(m.value, ctx);
        if (!tag)
            return Err(std::move(tag).error());
        variant = *tag;
    }
    // Must come before the check for a missing tag: in a truncated object the tag may have stood
    // in the part that was lost.
    if (v.truncated())
        return Err(ctx.syntax_fault());
    if (!variant) {
        Error e = json::missing_field("role");
        if (v.has_offsets())
            ctx.settle(e, v, v.end_offset() - 1);
        return Err(std::move(e));
    }
    const json::Value held(std::move(content));
    // Index 0 is "worker" in role_tags. Each variant is filled in a local and moved to `out` only
    // after a successful read, so a failed read leaves `out` unchanged.
    if (*variant == 0) {
        Role::Worker worker;
        if (ReadStatus st = read_worker(held, worker, ctx); !st)
            return st;
        out.value = std::move(worker);
    } else {
        Role::Head head;
        if (ReadStatus st = read_head(held, head, ctx); !st)
            return st;
        out.value = std::move(head);
    }
    return Ok{};
}

ReadStatus from_json(const json::Value& v, Assignment& out, ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Assignment")
        .required("generation", out.generation)
        .required("model", out.model)
        .required("role", out.role)
        .finish();
}

ReadStatus from_json(const json::Value& v, LinkPurpose& out, ReadContext& ctx) {
    auto word = json::read_variant(v, ctx, purpose_words, "string or map");
    if (!word)
        return Err(std::move(word).error());
    // The index found in purpose_words becomes the enum value directly, which holds only while the
    // table follows the order of the enum.
    out = static_cast<LinkPurpose>(*word);
    return Ok{};
}

ReadStatus from_json(const json::Value& v, LinkOffer& out, ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct LinkOffer")
        .required("stream", out.stream)
        .required("from", out.from)
        .required("purpose", out.purpose)
        .required("generation", out.generation)
        .finish();
}

void to_json(json::Writer& w, const WorkerLayers& layers) {
    w.begin_object();
    w.key("split_bytes");
    write_u64_list(w, layers.split_bytes);
    w.member("first_device", layers.first_device);
    w.member("devices", layers.devices);
    w.end_object();
}

void to_json(json::Writer& w, const RpcPeer& peer) {
    w.begin_object();
    w.member("node_id", peer.node_id);
    w.member("direct", peer.direct);  // null when absent
    w.member("peer", peer.peer);      // null when absent
    // A single device is the default and is left out. Any other number, 0 included, is written,
    // because the reader would take a missing member as 1.
    if (peer.devices != 1)
        w.member("devices", peer.devices);
    w.end_object();
}

// The tag is written first, although the reader accepts it anywhere. For a worker, a zero
// ram_bytes and absent layers are left out, while an absent head_peer is written as null.
void to_json(json::Writer& w, const Role& role) {
    w.begin_object();
    w.member("role", role_word(role));
    if (const auto* worker = std::get_if<Role::Worker>(&role.value)) {
        w.member("mem_limit_bytes", worker->mem_limit_bytes);
        if (worker->ram_bytes != 0)
            w.member("ram_bytes", worker->ram_bytes);
        w.member("head_peer", worker->head_peer);  // null when absent
        if (worker->layers) {
            w.key("layers");
            to_json(w, *worker->layers);
        }
    } else {
        const auto& head = std::get<Role::Head>(role.value);
        w.key("peers");
        w.begin_array();
        for (const RpcPeer& peer : head.peers)
            to_json(w, peer);
        w.end_array();
        w.key("split_bytes");
        write_u64_list(w, head.split_bytes);
    }
    w.end_object();
}

void to_json(json::Writer& w, const Assignment& assignment) {
    w.begin_object();
    w.member("generation", assignment.generation);
    w.key("model");
    to_json(w, assignment.model);
    w.key("role");
    to_json(w, assignment.role);
    w.end_object();
}

// ---- Diagnostic texts ------------------------------------------------------------------

std::string debug_text(const WorkerLayers& layers) {
    return debug::Fields("WorkerLayers")
        .field("split_bytes", layers.split_bytes)
        .field("first_device", layers.first_device)
        .field("devices", layers.devices)
        .done();
}

// Unlike the JSON form, this shows `devices` even when it is 1.
std::string debug_text(const RpcPeer& peer) {
    return debug::Fields("RpcPeer")
        .field("node_id", peer.node_id)
        .field("direct", peer.direct)
        .field("peer", peer.peer)
        .field("devices", peer.devices)
        .done();
}

// The text starts with the name of the variant that is held, so no separate role field is needed.
std::string debug_text(const Role& role) {
    if (const auto* worker = std::get_if<Role::Worker>(&role.value)) {
        return debug::Fields("Worker")
            .field("mem_limit_bytes", worker->mem_limit_bytes)
            .field("ram_bytes", worker->ram_bytes)
            .field("head_peer", worker->head_peer)
            .field("layers", worker->layers)
            .done();
    }
    const auto& head = std::get<Role::Head>(role.value);
    return debug::Fields("Head")
        .field("peers", head.peers)
        .field("split_bytes", head.split_bytes)
        .done();
}

std::string debug_text(const Assignment& assignment) {
    return debug::Fields("Assignment")
        .field("generation", assignment.generation)
        .field("model", assignment.model)
        .field("role", assignment.role)
        .done();
}

std::string debug_text(LinkPurpose purpose) {
    // These are capitalized variant names for diagnostics, not the words from purpose_words used
    // in JSON.
    return purpose == LinkPurpose::rpc ? "Rpc" : "Api";
}

std::string debug_text(const LinkOffer& offer) {
    return debug::Fields("LinkOffer")
        .field("stream", offer.stream)
        .field("from", offer.from)
        .field("purpose", offer.purpose)
        .field("generation", offer.generation)
        .done();
}

}  // namespace velnor::protocol
