// What the hub tells a member of a serving copy to do (Assignment, Role),
// where a worker stands in the copy's layer split (WorkerLayers), how a head
// sees its workers (RpcPeer), and the relayed links the hub offers (LinkOffer).
//
// Device order of a copy: position 0 is the head's own GPU, then the workers
// in the order of the head's `peers`, each with `devices` positions (a worker
// with RAM in its share runs on its GPU and the CPU: two devices, GPU first).
// `split_bytes` of a head and of WorkerLayers count devices in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/catalog.hpp"
#include "protocol/json.hpp"

namespace velnor::protocol {

// A worker's place in the copy's split.
struct WorkerLayers {
    std::vector<std::uint64_t> split_bytes;  // the whole split, one entry per device
    std::uint32_t first_device = 0;          // index of the worker's first device
    std::uint32_t devices = 0;               // how many consecutive devices are its

    bool operator==(const WorkerLayers&) const = default;
};

// One worker as its head sees it.
struct RpcPeer {
    std::string node_id;
    std::optional<std::string> direct;  // "host:port" of its engine RPC server
    std::optional<std::string> peer;    // its peer-to-peer endpoint address, as JSON text
    std::uint8_t devices = 1;           // engine devices it runs for the copy

    bool operator==(const RpcPeer&) const = default;
};

// What this node does in the copy, tagged by "role" inside its own object.
struct Role {
    struct Worker {
        std::uint64_t mem_limit_bytes = 0;  // the whole share: GPU part plus RAM part
        std::uint64_t ram_bytes = 0;        // the part in system RAM
        std::optional<std::string> head_peer;
        std::optional<WorkerLayers> layers;
        bool operator==(const Worker&) const = default;
    };
    struct Head {
        std::vector<RpcPeer> peers;              // the workers, in device order
        std::vector<std::uint64_t> split_bytes;  // entry 0 is the head's own device
        bool operator==(const Head&) const = default;
    };
    // Worker first: the order errors list the words in and 0 and 1 name them.
    using Value = std::variant<Worker, Head>;
    Value value = Worker{};

    bool operator==(const Role&) const = default;
};

struct Assignment {
    std::uint64_t generation = 0;
    ModelSpec model;
    Role role;

    // Every member, the whole model and role included.
    bool operator==(const Assignment&) const = default;
};

enum class LinkPurpose : std::uint8_t { rpc, api };

struct LinkOffer {
    std::string stream;  // the hub's id of the relayed stream
    std::string from;    // node id of the node that asked for the link
    LinkPurpose purpose = LinkPurpose::rpc;
    std::uint64_t generation = 0;

    bool operator==(const LinkOffer&) const = default;
};

// "worker" or "head".
std::string_view role_word(const Role& role);
// "rpc" or "api".
std::string_view purpose_word(LinkPurpose purpose);

// True when both roles are workers that differ only in where their head is:
// same generation, model, mem_limit_bytes and ram_bytes, and a different
// head_peer (absent against present counts; two absent do not). `layers`
// takes no part. The session then keeps the running worker share.
bool only_head_peer_changed(const Assignment& held, const Assignment& next);

// ---- Split weights and layer placement ------------------------------------

// Whole MiB, rounded down, at least 1.
std::uint64_t split_weight(std::uint64_t bytes);
// The head engine's tensor split: the weights in decimal, joined by commas.
std::string tensor_split_arg(std::span<const std::uint64_t> split_bytes);

// The block number of a tensor named "blk.N" or "blk.N.anything".
std::optional<std::uint32_t> block_number(std::string_view tensor_name);
// One more than the highest block number among the names; 0 without blocks.
std::uint64_t layer_count(std::span<const std::string> tensor_names);

// The positions of the model's layers that fall on the worker's devices under
// the split, ascending: 0 to n-1 are the blocks, n stands for the tensors
// whose names begin "output". Empty for an empty split.
std::vector<std::uint64_t> worker_positions(const WorkerLayers& layers, std::uint64_t n);

// ---- Checks at role start ---------------------------------------------------
//
// The reader does not tie members together; the role start does, and refuses
// the role with one of these texts.

// The head's own share: split entry 0 plus the model's head_bytes; an empty
// split or a sum beyond 64 bits counts as the largest u64.
std::uint64_t head_share_bytes(const Role::Head& head, const ModelSpec& model);
// "head share {} B exceeds local budget {} B".
Status<std::string> check_head_budget(const Role::Head& head, const ModelSpec& model,
                                      std::uint64_t budget_bytes);
// 1 + the devices of all peers.
std::uint64_t head_device_count(const Role::Head& head);
// "split has {} entries for {} devices".
Status<std::string> check_head_split(const Role::Head& head);
// In this order: "RAM part {} B exceeds share {} B", "GPU part {} B exceeds
// local budget {} B", "RAM part {} B exceeds local RAM budget {} B".
Status<std::string> check_worker_share(const Role::Worker& worker, std::uint64_t budget_bytes,
                                       std::uint64_t ram_budget_bytes);

// ---- Deciding on a link offer -------------------------------------------------

enum class LinkDecision : std::uint8_t {
    join_rpc_server,   // rpc on a worker: join the link to the local engine RPC server
    serve_api,         // api on a ready head: serve it with the head proxy
    other_generation,  // "Link for another generation ignored"
    head_not_ready,    // "API link before the head is ready"
    role_mismatch,     // "Link does not match this node's role"
};

// `generation` and `role` (its word, "head" or "worker") of the role the node
// runs, none without one; `head_ready`: the head's engine for that
// generation is running and ready.
LinkDecision decide_link_offer(const LinkOffer& offer, std::optional<std::uint64_t> generation,
                               std::optional<std::string_view> role, bool head_ready);
// The log line of an ignored offer; empty for the two that are taken.
std::string_view link_decision_message(LinkDecision decision);

// ---- JSON -------------------------------------------------------------------

json::ReadStatus from_json(const json::Value& v, WorkerLayers& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, RpcPeer& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Role& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Assignment& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, LinkPurpose& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, LinkOffer& out, json::ReadContext& ctx);

// Writers for the hello's record of a held role. A LinkOffer is never written.
//   Assignment: generation, model, role.
//   Head: "role":"head", peers, split_bytes.
//   Worker: "role":"worker", mem_limit_bytes, ram_bytes unless 0, head_peer
//   always (null when absent), layers only when present.
//   WorkerLayers: all three. RpcPeer: node_id, direct and peer always (null
//   when absent), devices unless 1.
void to_json(json::Writer& w, const WorkerLayers& layers);
void to_json(json::Writer& w, const RpcPeer& peer);
void to_json(json::Writer& w, const Role& role);
void to_json(json::Writer& w, const Assignment& assignment);

// Diagnostic texts: `Assignment { generation: 7, model: ModelSpec { .. },
// role: Worker { .. } }`, `LinkOffer { .., purpose: Rpc, .. }`.
std::string debug_text(const WorkerLayers& layers);
std::string debug_text(const RpcPeer& peer);
std::string debug_text(const Role& role);
std::string debug_text(const Assignment& assignment);
std::string debug_text(LinkPurpose purpose);  // Rpc or Api
std::string debug_text(const LinkOffer& offer);

}  // namespace velnor::protocol
