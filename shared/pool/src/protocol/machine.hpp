// What a node's computer can lend: its accelerator and its RAM. Probed once
// when pool mode starts and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_map.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_write.hpp"

namespace velnor::protocol {

// The accelerator a node lends memory of, tagged by `kind` on the wire.
struct Accelerator {
    // A GPU that shares the system memory (Apple silicon): the RAM is the
    // pool of lendable memory.
    struct AppleUnified {
        bool operator==(const AppleUnified&) const = default;
    };
    // An NVIDIA GPU with its own memory.
    struct Cuda {
        std::uint64_t vram_bytes = 0;
        bool operator==(const Cuda&) const = default;
    };
    // Nothing the node can lend.
    struct None {
        bool operator==(const None&) const = default;
    };

    using Value = std::variant<AppleUnified, Cuda, None>;
    Value value = None{};

    bool operator==(const Accelerator&) const = default;
};

struct Machine {
    std::uint64_t total_ram_bytes = 0;
    Accelerator accelerator;

    bool operator==(const Machine&) const = default;
};

// "apple_unified", "cuda" or "none".
std::string_view kind_word(const Accelerator& accelerator);

// The form of the start-up log line: "AppleUnified", "None",
// "Cuda { vram_bytes: 25769803776 }".
std::string debug_text(const Accelerator& accelerator);

// ---- JSON ---------------------------------------------------------------------
//
// Two forms with the same members. The hub's messages put them in record
// order: {"total_ram_bytes":…,"accelerator":{"kind":"cuda","vram_bytes":…}}.
// The node's own documents keep object members sorted by name, so the values
// below are built in that order: accelerator before total_ram_bytes.

void to_json(json::Writer& w, const Accelerator& accelerator);
void to_json(json::Writer& w, const Machine& machine);

json::Value accelerator_to_value(const Accelerator& accelerator);
json::Value machine_to_value(const Machine& machine);

// The node itself never reads these; the readers let tools and tests take the
// written form back.
json::ReadStatus from_json(const json::Value& v, Accelerator& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Machine& out, json::ReadContext& ctx);

// ---- nvidia-smi -----------------------------------------------------------------

// The arguments that make nvidia-smi print one line per card with its total
// memory in MiB and nothing else.
inline constexpr std::string_view kNvidiaSmiProgram = "nvidia-smi";
inline constexpr std::string_view kNvidiaSmiQuery = "--query-gpu=memory.total";
inline constexpr std::string_view kNvidiaSmiFormat = "--format=csv,noheader,nounits";

// The first card's memory in bytes from the output of a successful run: the
// first line, trimmed, as an unsigned decimal count of MiB (a leading plus
// sign allowed). None for empty output, "N/A" and anything else that is not
// such a number, and for a count whose bytes do not fit 64 bits.
std::optional<std::uint64_t> vram_bytes_from_nvidia_smi(std::string_view output);

// The accelerator for a run of nvidia-smi: Cuda with the first card's memory,
// or None when the program could not run or failed (no output) or printed
// nothing usable.
Accelerator accelerator_from_nvidia_smi(std::optional<std::string_view> successful_output);

}  // namespace velnor::protocol
