/*
 * Builds the JSON text of a node's message: write_to_hub writes `type`, then std::visit picks the
 * write_body overload for the alternative held, which writes its members in wire order through the
 * small helpers and the to_json functions of the nested records. Bytes that are not UTF-8 are
 * repaired once, on the finished text. The cleaning functions at the end stand apart from this
 * path: writing a hello does not call them, so a hardware report has to go through
 * clean_hardware_texts before it is put into the message.
 */
#include "protocol/to_hub.hpp"

#include <array>
#include <type_traits>

#include "base/text.hpp"

namespace velnor::protocol {

namespace {

// Indexed by the position of the alternative in ToHub::Value, so both lists must keep the same
// order: Stats is at index 3 and gets "stats".
constexpr std::array<std::string_view, 8> kTypeWords = {"hello",     "lending",      "engine",
                                                        "stats",     "update_lease", "update_check",
                                                        "telemetry", "disk_short"};
// Catches an alternative added without its word, but not two words in swapped places, since only
// the counts are compared.
static_assert(std::variant_size_v<ToHub::Value> == kTypeWords.size());

void null_member(json::Writer& w, std::string_view key) {
    w.key(key);
    w.null_value();
}

// The to_json overload is found through the record's own type, so records defined in other
// headers, such as Machine and EngineState, work here without being named.
template <class T>
void record_member(json::Writer& w, std::string_view key, const T& record) {
    w.key(key);
    to_json(w, record);
}

// Without a record not even the key is written, unlike null_member, which writes the key with
// null.
template <class T>
void record_member_if(json::Writer& w, std::string_view key, const std::optional<T>& record) {
    if (record)
        record_member(w, key, *record);
}

// An empty list still appears, as `[]`; a member that must vanish when empty needs a test at the
// call, as `links` has.
template <class T>
void list_member(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) {
        // Strings have no to_json of their own here. The choice is made at compile time, so the
        // branch not taken is never instantiated for that element type.
        if constexpr (std::is_same_v<T, std::string>)
            w.put(item);
        else
            to_json(w, item);
    }
    w.end_array();
}

void write_body(json::Writer& w, const ToHub::Hello& m) {
    w.member("protocol", m.protocol);
    w.member("node_id", m.node_id);
    w.member("sig", m.sig);
    w.member("name", m.name);
    w.member("version", m.version);
    w.member("os", m.os);
    record_member(w, "host", m.host);
    w.member("budget_bytes", m.budget_bytes);
    w.member("lending", m.lending);
    // `direct` must be present in every hello, so the empty case is spelled out; record_member_if
    // would drop the key.
    if (m.direct)
        record_member(w, "direct", *m.direct);
    else
        null_member(w, "direct");
    list_member(w, "cached_models", m.cached_models);
    w.member("peer", m.peer);
    // From here to the end of the hello, a member without a value is left out rather than written
    // as null.
    w.member_if("paused", m.paused);
    w.member_if("ram_budget_bytes", m.ram_budget_bytes);
    record_member_if(w, "running", m.running);
    w.member_if("wallet", m.wallet);
    record_member_if(w, "caps", m.caps);
    record_member_if(w, "lease", m.lease);
}

void write_body(json::Writer& w, const ToHub::Lending& m) {
    w.member("lending", m.lending);
    w.member("budget_bytes", m.budget_bytes);
    w.member_if("paused", m.paused);
    w.member_if("ram_budget_bytes", m.ram_budget_bytes);
}

void write_body(json::Writer& w, const ToHub::Engine& m) {
    w.member("generation", m.generation);
    record_member(w, "state", m.state);
}

void write_body(json::Writer& w, const ToHub::Stats& m) {
    w.member("generation", m.generation);
    w.member("requests_total", m.requests_total);
    w.member("requests_active", m.requests_active);
    w.member("prompt_tokens_total", m.prompt_tokens_total);
    w.member("predicted_tokens_total", m.predicted_tokens_total);
    w.member("predicted_tps", m.predicted_tps);
    // Differs from the telemetry lists, which are written even when empty.
    if (!m.links.empty())
        list_member(w, "links", m.links);
}

void write_body(json::Writer& w, const ToHub::UpdateLease& m) {
    w.member("version", m.version);
}

void write_body(json::Writer& w, const ToHub::UpdateCheck& m) {
    w.member("mode", m.mode);
    w.member_if("latest", m.latest);
    w.member("checked_at", m.checked_at);
    w.member("state", m.state);
}

void write_body(json::Writer& w, const ToHub::Telemetry& m) {
    w.member("free_ram_bytes", m.free_ram_bytes);
    list_member(w, "models", m.models);
    w.member_if("state", m.state);
    list_member(w, "engine_log", m.engine_log);
    w.member("uptime_secs", m.uptime_secs);
}

// Both parts are optional and independent; with neither set the whole message is
// `{"type":"disk_short"}`.
void write_body(json::Writer& w, const ToHub::DiskShort& m) {
    record_member_if(w, "short", m.short_);
    record_member_if(w, "disk", m.disk);
}

// Takes a decoded code point, not a byte: bytes 0x80 to 0x9F are also ordinary continuation bytes
// in UTF-8, and testing those would tear characters apart. Space (0x20) and U+00A0 are not
// matched.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Gives none both for an absent text and for one that cleans to nothing, such as a lone tab, so
// that the writer leaves the member out instead of sending an empty string.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string out = clean_text(*text);
    if (out.empty())
        return std::nullopt;
    return out;
}

}  // namespace

std::string_view type_word(const ToHub& message) {
    return kTypeWords[message.value.index()];
}

// The message is built in a writer of its own and appended at the end, so text already in `out` is
// neither checked nor altered.
void write_to_hub(const ToHub& message, std::string& out) {
    json::Writer w(json::Style::compact);
    w.begin_object();
    w.member("type", type_word(message));
    // An alternative without a write_body overload fails to compile here.
    std::visit([&](const auto& m) { write_body(w, m); }, message.value);
    w.end_object();
    // Engine log lines and failure details carry whatever the engine printed.
    // A text frame that is not UTF-8 makes the hub drop the whole session, so
    // stray bytes go out as U+FFFD instead. Everything the writer adds itself
    // is ASCII, so this touches only the texts.
    if (text::is_valid_utf8(w.text()))
        out += w.text();
    else
        out += text::utf8_lossy(w.text());
}

std::string write_to_hub(const ToHub& message) {
    std::string out;
    write_to_hub(message, out);
    return out;
}

// A report with nothing set becomes `{}`, which still differs from a hello that carries no `caps`
// at all.
void to_json(json::Writer& w, const NodeCaps& caps) {
    w.begin_object();
    w.member_if("gpu", caps.gpu);
    w.member_if("cpu", caps.cpu);
    w.member_if("cpu_cores", caps.cpu_cores);
    w.member_if("os_version", caps.os_version);
    w.member_if("share_only_head", caps.share_only_head);
    w.member_if("disk_free_bytes", caps.disk_free_bytes);
    w.member_if("free_ram_bytes", caps.free_ram_bytes);
    w.end_object();
}

void to_json(json::Writer& w, const DirectEndpoint& direct) {
    w.begin_object();
    w.member("host", direct.host);
    w.member("port", direct.port);
    w.end_object();
}

void to_json(json::Writer& w, const RunningRole& running) {
    w.begin_object();
    record_member(w, "assignment", running.assignment);
    w.member("ready", running.ready);
    w.end_object();
}

void to_json(json::Writer& w, const LeaseInfo& lease) {
    w.begin_object();
    w.member("version", lease.version);
    w.member("age_secs", lease.age_secs);
    w.end_object();
}

void to_json(json::Writer& w, const LinkReport& link) {
    w.begin_object();
    w.member("node_id", link.node_id);
    w.member("path", link.path);
    if (!link.net.empty())
        w.member("net", link.net);
    w.member("rtt_ms", link.rtt_ms);
    w.member("waits", link.waits);
    w.member("wait_ms", link.wait_ms);
    w.end_object();
}

void to_json(json::Writer& w, const ModelReport& model) {
    w.begin_object();
    w.member("id", model.id);
    w.member("bytes", model.bytes);
    w.member("complete", model.complete);
    w.member("shard_tensors", model.shard_tensors);
    w.end_object();
}

void to_json(json::Writer& w, const DiskShortage& shortage) {
    w.begin_object();
    w.member("needs_free_bytes", shortage.needs_free_bytes);
    // Leaving the member out keeps a volume that could not be measured apart from a full one,
    // which reports 0.
    w.member_if("free_bytes", shortage.free_bytes);
    w.member("volume", shortage.volume);
    if (shortage.over_link)
        w.member("over_link", true);
    w.end_object();
}

void to_json(json::Writer& w, const DiskUsage& usage) {
    w.begin_object();
    w.member("models_bytes", usage.models_bytes);
    w.member_if("free_bytes", usage.free_bytes);
    w.member_if("limit_bytes", usage.limit_bytes);
    w.end_object();
}

// The order of the steps matters. Control characters go first, so that spaces hidden behind them
// reach the trim, and the trim comes before the cut, so that leading blanks do not use up the 64
// characters. A line feed followed by " GPU" becomes " GPU" and then "GPU". A control character
// inside the text is dropped without a space in its place, so "a", a line feed and "b" give "ab".
std::string clean_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const text::Utf8Char c = text::decode_utf8(text, i);
        if (!c.valid)
            kept += text::kReplacementCharacter;
        else if (!is_control(c.value))
            kept.append(text.substr(i, c.length));
        // Invalid input advances by its reported length too, so the loop relies on that length
        // being at least 1.
        i += c.length;
    }
    return std::string(text::utf8_prefix(text::trim(kept), kCleanTextMaxChars));
}

// Works on its own copy, so the caller must use the returned value.
NodeCaps clean_hardware_texts(NodeCaps caps) {
    caps.gpu = cleaned(caps.gpu);
    caps.cpu = cleaned(caps.cpu);
    caps.os_version = cleaned(caps.os_version);
    // An implausible count is dropped, not clamped: 0 and 5000 both become absent, while 1 and
    // 4096 stay.
    if (caps.cpu_cores && (*caps.cpu_cores < 1 || *caps.cpu_cores > kMaxCpuCores))
        caps.cpu_cores.reset();
    return caps;
}

}  // namespace velnor::protocol
