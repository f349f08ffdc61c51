/*
 * Turns an EngineState into JSON, into a JSON value tree and into diagnostic text, and reads it
 * back from a JSON value. The position of the held alternative ties the directions together: it
 * selects the word in kStateWords when writing, and the position of the word that was read selects
 * the case in from_json. Both JSON writers draw their members from for_each_member, while
 * debug_text spells out its own names.
 */
#include "protocol/engine_state.hpp"

#include <array>
#include <type_traits>

#include "protocol/debug_text.hpp"

namespace velnor::protocol {

namespace {

// The words must stand in the order of the variant's alternatives. The assertion below compares
// only the counts, so a reordering has to be carried by hand into this list and the case numbers
// of from_json.
constexpr std::array<std::string_view, 5> kStateWords = {"downloading", "starting", "ready",
                                                         "failed", "stopped"};
static_assert(std::variant_size_v<EngineState::Value> == kStateWords.size());

// Both written forms share one member list, so the text and the value
// cannot drift apart.
template <class Put>
void for_each_member(const EngineState& state, Put&& put) {
    // The tag comes first, and for starting, ready and stopped it is the only member. A failed
    // state writes its detail even when that is empty.
    put("state", json::Value(state_word(state)));
    if (const auto* d = std::get_if<EngineState::Downloading>(&state.value)) {
        put("done_bytes", json::Value(d->done_bytes));
        put("total_bytes", json::Value(d->total_bytes));
    } else if (const auto* f = std::get_if<EngineState::Failed>(&state.value)) {
        put("detail", json::Value(f->detail));
    }
}

}  // namespace

// The view points at a string literal, so it stays valid after the state is gone.
std::string_view state_word(const EngineState& state) {
    return kStateWords[state.value.index()];
}

std::string debug_text(const EngineState& state) {
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            // The final else takes whatever has no branch of its own, so a new alternative would
            // print as "Stopped" until it gets one.
            if constexpr (std::is_same_v<T, EngineState::Downloading>)
                return debug::Fields("Downloading")
                    .field("done_bytes", s.done_bytes)
                    .field("total_bytes", s.total_bytes)
                    .done();
            else if constexpr (std::is_same_v<T, EngineState::Failed>)
                return debug::Fields("Failed").field("detail", s.detail).done();
            else if constexpr (std::is_same_v<T, EngineState::Starting>)
                return "Starting";
            else if constexpr (std::is_same_v<T, EngineState::Ready>)
                return "Ready";
            else
                return "Stopped";
        },
        state.value);
}

void to_json(json::Writer& w, const EngineState& state) {
    w.begin_object();
    for_each_member(state, [&](std::string_view key, const json::Value& v) { w.member(key, v); });
    w.end_object();
}

json::Value engine_state_to_value(const EngineState& state) {
    json::Value v = json::Value::object();
    for_each_member(
        state, [&](std::string_view key, json::Value member) { v.append(key, std::move(member)); });
    return v;
}

json::ReadStatus from_json(const json::Value& v, EngineState& out, json::ReadContext& ctx) {
    const json::TagSpec spec{"state", kStateWords, "internally tagged enum EngineState"};
    auto tagged = json::read_tagged(v, ctx, spec);
    if (!tagged)
        return Err(std::move(tagged).error());
    // Refers into tagged, which must stay alive while the readers below use it.
    const json::Value& content = tagged->content;
    switch (tagged->variant) {
        case 0: {
            EngineState::Downloading d;
            auto st = json::ObjectReader(content, ctx, "struct variant EngineState::Downloading")
                          .required("done_bytes", d.done_bytes)
                          .required("total_bytes", d.total_bytes)
                          .finish();
            // The members are read into a local first, so out keeps its old value when one is
            // missing or malformed.
            if (st)
                out.value = d;
            return st;
        }
        case 1:
            out.value = EngineState::Starting{};
            return Ok{};
        case 2:
            out.value = EngineState::Ready{};
            return Ok{};
        case 3: {
            EngineState::Failed f;
            auto st = json::ObjectReader(content, ctx, "struct variant EngineState::Failed")
                          .required("detail", f.detail)
                          .finish();
            if (st)
                out.value = std::move(f);
            return st;
        }
        // Index 4, "stopped". A sixth word would land here as well unless it is given its own
        // case.
        default:
            out.value = EngineState::Stopped{};
            return Ok{};
    }
}

}  // namespace velnor::protocol
