// What this machine can lend: total RAM and the CUDA card (nvidia-smi), the
// devices the engine sees ("llama-server --list-devices"), and the hardware
// report of the hello. Every probe is best effort: a missing tool, a failed
// or hanging one gives an empty answer, never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pool/engine/binaries.hpp"
#include "protocol/machine.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::node::pool {

// One device as the engine lists it.
struct EngineDevice {
    std::string name;                // "CUDA0"
    std::uint64_t memory_bytes = 0;  // the listed MiB times 2^20

    bool operator==(const EngineDevice&) const = default;
};

// The external tools of the probes and how long each may take. A tool that
// hangs (a wedged GPU driver) is killed at its limit.
struct ProbeTools {
    std::filesystem::path nvidia_smi = "nvidia-smi";  // a bare name is looked up on PATH
    std::chrono::steady_clock::duration nvidia_smi_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration list_devices_limit = std::chrono::seconds(30);
};

// Total RAM and the first CUDA card's memory.
boost::asio::awaitable<protocol::Machine> probe_machine(ProbeTools tools = {});

// The memory available now, in bytes (0 when it cannot be read).
std::uint64_t available_ram_bytes();

// Runs the engine with "--list-devices" and reads its standard output and
// then standard error. The program's pin is checked first; a program that
// fails it is not run (empty list).
boost::asio::awaitable<std::vector<EngineDevice>> probe_engine_devices(
    engine::EngineProgram llama_server, ProbeTools tools = {});

std::vector<EngineDevice> parse_engine_devices(std::string_view text);
// "  CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)"
std::optional<EngineDevice> parse_device_line(std::string_view line);
// The first device with memory that is neither a CPU nor "BLAS".
std::optional<EngineDevice> first_gpu_device(std::vector<EngineDevice> devices);

// The machine as lending sees it once the engine has spoken: a GPU that
// nvidia-smi did not report but the engine lists makes the accelerator
// "cuda" with that device's memory.
protocol::Machine with_engine_device(protocol::Machine machine,
                                     const std::optional<EngineDevice>& device);

// The engine device name for the command lines: the listed device, else
// CUDA0 on a CUDA machine, MTL0 on unified memory, none without.
std::optional<std::string> accelerator_device_name(std::optional<std::string> explicit_name,
                                                   const protocol::Machine& machine);

// The hello's hardware report: GPU name (nvidia-smi), CPU brand, physical
// cores, OS version, with the given disk and RAM figures; texts cleaned.
boost::asio::awaitable<protocol::NodeCaps> probe_hardware(
    std::optional<std::uint64_t> disk_free_bytes, std::optional<std::uint64_t> free_ram_bytes,
    ProbeTools tools = {});

// The lines (split at line feeds, one trailing carriage return dropped)
// that are not blank, unchanged and in order.
std::vector<std::string_view> collect_nonempty_lines(std::string_view text);

}  // namespace velnor::node::pool
