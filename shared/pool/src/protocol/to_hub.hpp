// The messages a node sends to the hub on the hub websocket, one compact JSON
// object per text frame, `type` first and the other members in a fixed order.
// Which members are left out and which are written as null when they hold no
// value is part of the protocol: the hub's reader tells them apart.
//
// Besides the messages this holds the records they carry that no other
// module of this library owns (the hardware report, the update lease, the
// link meters' reports, the model store's disk figures), with exactly the
// members the hub reads, and the cleaning of the hardware texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/platform.hpp"
#include "protocol/assignment.hpp"
#include "protocol/engine_state.hpp"
#include "protocol/json_write.hpp"
#include "protocol/machine.hpp"

namespace velnor::protocol {

// The pool protocol version this node speaks.
inline constexpr std::uint16_t kPoolProtocol = 2;

// The operating system the program was built for, in lower case.
inline constexpr std::string_view kBuildOs = platform::kOsName;

// ---- Records carried by the messages ------------------------------------------

// The hardware report of the hello. Every member is left out when absent.
struct NodeCaps {
    std::optional<std::string> gpu;  // as nvidia-smi names it
    std::optional<std::string> cpu;  // the CPU's brand text
    std::optional<std::uint32_t> cpu_cores;
    std::optional<std::string> os_version;
    std::optional<bool> share_only_head;           // this node never fills it
    std::optional<std::uint64_t> disk_free_bytes;  // of the model store's volume
    std::optional<std::uint64_t> free_ram_bytes;   // measured when pool mode started

    bool operator==(const NodeCaps&) const = default;
};

// Where this node's engine would take direct RPC connections. The node
// writes the hello's `direct` as null; the record is the member's other form.
struct DirectEndpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const DirectEndpoint&) const = default;
};

// The role the node holds for the generation its engine reports, so the hub
// can take it back after a reconnect.
struct RunningRole {
    Assignment assignment;
    bool ready = false;  // the engine is ready

    bool operator==(const RunningRole&) const = default;
};

// The update lease the node holds.
struct LeaseInfo {
    std::string version;         // the version it was granted for
    std::uint64_t age_secs = 0;  // since it was granted

    bool operator==(const LeaseInfo&) const = default;
};

// One link to another node, from the link's meter.
struct LinkReport {
    std::string node_id;  // the node at the other end
    std::string path;     // how the link runs
    std::string net;      // the network label; left out when empty
    std::uint64_t rtt_ms = 0;
    std::uint64_t waits = 0;    // times a pump waited
    std::uint64_t wait_ms = 0;  // time spent waiting in all

    bool operator==(const LinkReport&) const = default;
};

// One model found in the model store.
struct ModelReport {
    std::string id;
    std::uint64_t bytes = 0;  // on disk
    bool complete = false;    // no download left partial
    std::uint64_t shard_tensors = 0;

    bool operator==(const ModelReport&) const = default;
};

// The model store's record of the current disk shortage.
struct DiskShortage {
    std::uint64_t needs_free_bytes = 0;       // what the planned work needs
    std::optional<std::uint64_t> free_bytes;  // none when the volume cannot be measured
    std::string volume;
    bool over_link = false;  // the share comes over a link instead; written only when true

    bool operator==(const DiskShortage&) const = default;
};

// The model store's disk summary.
struct DiskUsage {
    std::uint64_t models_bytes = 0;
    std::optional<std::uint64_t> free_bytes;   // none when the volume cannot be measured
    std::optional<std::uint64_t> limit_bytes;  // none without a limit

    bool operator==(const DiskUsage&) const = default;
};

// ---- The messages -------------------------------------------------------------

struct ToHub {
    // The answer to the hub's challenge, once per session.
    struct Hello {
        std::uint16_t protocol = kPoolProtocol;
        std::string node_id;
        std::string sig;  // the hello signature
        std::string name;
        std::string version;
        std::string os{kBuildOs};
        Machine host;
        std::uint64_t budget_bytes = 0;  // 0 while lending is off or paused
        bool lending = false;
        std::optional<DirectEndpoint> direct;  // written as null when absent
        std::vector<std::string> cached_models;
        std::optional<std::string> peer;  // written as null when absent
        std::optional<std::string> paused;
        std::optional<std::uint64_t> ram_budget_bytes;
        std::optional<RunningRole> running;
        std::optional<std::string> wallet;
        std::optional<NodeCaps> caps;
        std::optional<LeaseInfo> lease;

        bool operator==(const Hello&) const = default;
    };
    // The lending state changed during a session.
    struct Lending {
        bool lending = false;
        std::uint64_t budget_bytes = 0;
        std::optional<std::string> paused;
        std::optional<std::uint64_t> ram_budget_bytes;

        bool operator==(const Lending&) const = default;
    };
    // The engine of a generation changed state.
    struct Engine {
        std::uint64_t generation = 0;
        EngineState state;

        bool operator==(const Engine&) const = default;
    };
    // A reading of the head engine's counters.
    struct Stats {
        std::uint64_t generation = 0;
        std::uint64_t requests_total = 0;
        std::uint32_t requests_active = 0;
        std::uint64_t prompt_tokens_total = 0;
        std::uint64_t predicted_tokens_total = 0;
        double predicted_tps = 0;       // null when not finite
        std::vector<LinkReport> links;  // left out when empty

        bool operator==(const Stats&) const = default;
    };
    // The updater asks for a lease to update to `version`.
    struct UpdateLease {
        std::string version;

        bool operator==(const UpdateLease&) const = default;
    };
    // The outcome of the updater's last check.
    struct UpdateCheck {
        std::string mode;
        std::optional<std::string> latest;
        std::uint64_t checked_at = 0;  // Unix seconds
        std::string state;

        bool operator==(const UpdateCheck&) const = default;
    };
    // Every sixth ping tick.
    struct Telemetry {
        std::uint64_t free_ram_bytes = 0;
        std::vector<ModelReport> models;
        std::optional<std::string> state;     // what the node is doing
        std::vector<std::string> engine_log;  // the last lines of the newest engine log
        std::uint64_t uptime_secs = 0;

        bool operator==(const Telemetry&) const = default;
    };
    // The model store's disk situation.
    struct DiskShort {
        std::optional<DiskShortage> short_;  // `short` on the wire
        std::optional<DiskUsage> disk;

        bool operator==(const DiskShort&) const = default;
    };

    using Value =
        std::variant<Hello, Lending, Engine, Stats, UpdateLease, UpdateCheck, Telemetry, DiskShort>;
    Value value;

    bool operator==(const ToHub&) const = default;
};

// "hello", "lending", "engine", "stats", "update_lease", "update_check",
// "telemetry" or "disk_short".
std::string_view type_word(const ToHub& message);

// The message as compact JSON text. The text is always UTF-8, as a websocket
// text frame must be: bytes of the message's texts that are not are written
// as U+FFFD.
std::string write_to_hub(const ToHub& message);
// The same, appended to `out`.
void write_to_hub(const ToHub& message, std::string& out);

// The records on their own, in the message form.
void to_json(json::Writer& w, const NodeCaps& caps);
void to_json(json::Writer& w, const DirectEndpoint& direct);
void to_json(json::Writer& w, const RunningRole& running);
void to_json(json::Writer& w, const LeaseInfo& lease);
void to_json(json::Writer& w, const LinkReport& link);
void to_json(json::Writer& w, const ModelReport& model);
void to_json(json::Writer& w, const DiskShortage& shortage);
void to_json(json::Writer& w, const DiskUsage& usage);

// ---- Cleaning the hardware report -------------------------------------------------

// The hardware texts come from other programs and the system, unchecked.
inline constexpr std::size_t kCleanTextMaxChars = 64;
inline constexpr std::uint32_t kMaxCpuCores = 4096;

// Every control character (U+0000 to U+001F, U+007F to U+009F) removed, then
// white space trimmed at both ends, then cut to its first 64 characters
// (characters, not bytes). A byte that is not part of well-formed UTF-8
// becomes U+FFFD, so the result is always UTF-8.
std::string clean_text(std::string_view text);

// `gpu`, `cpu` and `os_version` through clean_text, left out when that leaves
// nothing; `cpu_cores` kept only from 1 to 4096; the rest unchanged.
NodeCaps clean_hardware_texts(NodeCaps caps);

}  // namespace velnor::protocol
