/*
 * Converts pool states, statuses and waiting records between structs and JSON, reads routes from
 * JSON and renders them as debug text. Reading fills a struct member by member, with nested
 * records going through their own from_json. Writing builds a json::Value tree, and the
 * json::Writer overload sends out that same tree, so both outputs have one source. A single word
 * table translates states in both directions.
 */
#include "protocol/routes.hpp"

#include <array>

#include "protocol/debug_text.hpp"

namespace velnor::protocol {

namespace {

// A word's position is the number of its PoolState enumerator, and both casts below rely on that.
// A new state needs its word at the matching position.
constexpr std::array<std::string_view, 3> kPoolStateWords = {"idle", "forming", "serving"};

template <class T>
json::Value optional_to_value(const std::optional<T>& x) {
    // An empty optional becomes an explicit null, so the member's name stays in the object.
    return x ? json::Value(*x) : json::Value(nullptr);
}

}  // namespace

std::string_view pool_state_word(PoolState state) {
    // The index is not range-checked: `state` must be a declared enumerator, not an arbitrary
    // number cast to PoolState.
    return kPoolStateWords[static_cast<std::size_t>(state)];
}

json::ReadStatus from_json(const json::Value& v, Route& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Route")
        .required("generation", out.generation)
        .required("model_id", out.model_id)
        .required("model_name", out.model_name)
        .required("head", out.head)
        .required("context", out.context)
        .finish();
}

json::ReadStatus from_json(const json::Value& v, PoolState& out, json::ReadContext& ctx) {
    auto index = json::read_variant(v, ctx, kPoolStateWords, "enum PoolState");
    if (!index)
        return Err(std::move(index).error());
    // The index comes from the same table that pool_state_word uses, so "forming" is read as 1 and
    // written back as "forming". An unreadable state returns above and leaves `out` unchanged.
    out = static_cast<PoolState>(*index);
    return Ok{};
}

json::ReadStatus from_json(const json::Value& v, Waiting& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Waiting")
        .required("model_id", out.model_id)
        .required("model_name", out.model_name)
        .required("footprint_bytes", out.footprint_bytes)
        .required("min_members", out.min_members)
        .required("lent_bytes", out.lent_bytes)
        .required("nodes_lending", out.nodes_lending)
        .finish();
}

// A status without `clusters` or `waiting` is still accepted, whereas the state, members, node
// counts and lent_bytes must be there.
json::ReadStatus from_json(const json::Value& v, PoolStatus& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct PoolStatus")
        .required("state", out.state)
        .optional("generation", out.generation)
        .optional("model_id", out.model_id)
        .optional("model_name", out.model_name)
        .required("members", out.members)
        .required("nodes_online", out.nodes_online)
        .required("nodes_lending", out.nodes_lending)
        .required("lent_bytes", out.lent_bytes)
        .defaulted("clusters", out.clusters)
        .optional("waiting", out.waiting)
        .finish();
}

json::Value to_value(PoolState state) {
    return json::Value(pool_state_word(state));
}

void put_pool_state(json::Value& object, std::string_view name, PoolState state) {
    object.set(name, to_value(state));
}

json::Value waiting_to_value(const Waiting& waiting) {
    json::Value v = json::Value::object();
    v.set("model_id", waiting.model_id);
    v.set("model_name", waiting.model_name);
    v.set("footprint_bytes", waiting.footprint_bytes);
    v.set("min_members", waiting.min_members);
    // This lent_bytes and the nodes_lending after it are the waiting record's own, separate from
    // the members of the same names in PoolStatus.
    v.set("lent_bytes", waiting.lent_bytes);
    v.set("nodes_lending", waiting.nodes_lending);
    return v;
}

json::Value pool_status_to_value(const PoolStatus& status) {
    json::Value v = json::Value::object();
    put_pool_state(v, "state", status.state);
    // Generation, model_id and model_name are written as null when empty, unlike `waiting`, which
    // is left out altogether. Consumers have to tell the two forms of absence apart.
    v.set("generation", optional_to_value(status.generation));
    v.set("model_id", optional_to_value(status.model_id));
    v.set("model_name", optional_to_value(status.model_name));
    v.set("members", status.members);
    v.set("nodes_online", status.nodes_online);
    v.set("nodes_lending", status.nodes_lending);
    v.set("lent_bytes", status.lent_bytes);
    v.set("clusters", status.clusters);
    if (status.waiting)
        v.set("waiting", waiting_to_value(*status.waiting));
    return v;
}

void to_json(json::Writer& w, const PoolStatus& status) {
    // Costs a temporary tree, but a member added to pool_status_to_value reaches the written text
    // without a second list to maintain.
    w.value(pool_status_to_value(status));
}

std::string debug_text(const Route& route) {
    // The members are listed by hand, so one added to Route shows up in this text only after it
    // gets a field call here.
    return debug::Fields("Route")
        .field("generation", route.generation)
        .field("model_id", route.model_id)
        .field("model_name", route.model_name)
        .field("head", route.head)
        .field("context", route.context)
        .done();
}

}  // namespace velnor::protocol
