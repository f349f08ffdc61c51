// What a node's computer can lend: its accelerator and its RAM. Probed once
// when pool mode starts and never changed afterwards.
#pragma once

#include <cstdint>
#include <variant>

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

}  // namespace velnor::protocol
