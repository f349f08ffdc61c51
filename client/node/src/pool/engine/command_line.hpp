// The engines' command lines and environments. Pure builders: they take the
// decisions a role start has made and return argument and environment
// lists, which go to the child as vectors, never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "protocol/lending.hpp"
#include "runtime/process.hpp"

namespace velnor::node::pool::engine {

using runtime::EnvPair;

// An RPC endpoint of the head's command line: an IP address and a port.
// Built only from a parsed address, so a text from the hub reaches
// llama-server's "--rpc" in canonical form or not at all.
struct RpcEndpoint {
    protocol::IpAddress ip;
    std::uint16_t port = 0;

    bool operator==(const RpcEndpoint&) const = default;
};

// "10.0.0.2:50052", "[fe80::1]:50052" (IPv6 in its canonical short form).
std::string to_text(const RpcEndpoint& endpoint);

// Reads "IPv4:port" or "[IPv6]:port" (white space around it ignored, port
// 1 to 65535). Anything else, host names included, is refused with
// "direct address {quoted text} is not an IP address with a port".
Result<RpcEndpoint, std::string> parse_rpc_endpoint(std::string_view text);

// What the head role start decided for llama-server.
struct HeadLaunch {
    std::filesystem::path model;
    std::string alias;  // the model's id
    std::string host;   // "127.0.0.1"
    std::uint16_t port = 0;
    std::filesystem::path api_key_file;      // head.key in the state folder
    std::string device;                      // the local device, e.g. "CUDA0"
    std::vector<RpcEndpoint> rpc;            // one per worker, in peer order
    std::vector<std::uint8_t> peer_devices;  // engine devices per worker, same order
    std::vector<std::uint64_t> split_bytes;  // local device first, then the peers' devices
    std::uint32_t context = 0;               // per parallel slot
    std::uint32_t parallel = 0;
};

// What the worker role start decided for the RPC server.
struct WorkerLaunch {
    std::string host;                      // the address it binds
    std::string device;                    // "CUDA0", or "CUDA0,CPU" with a part in system RAM
    std::optional<std::uint32_t> threads;  // only with the ",CPU" device
    std::uint16_t port = 0;
};

std::vector<std::string> llama_server_args(const HeadLaunch& launch);
std::vector<std::string> rpc_server_args(const WorkerLaunch& launch);

// The role's own pairs, then GGML_RPC_NO_RDMA=1 under relay transport.
std::vector<EnvPair> engine_env(config::PoolTransport transport, std::vector<EnvPair> pairs);

// `device`, then RPC0, RPC1, ... for the remote devices.
std::vector<std::string> engine_device_list(std::string_view device, std::uint64_t remote_devices);

// Each entry in whole MiB, rounded down, at least 1.
std::vector<std::string> tensor_split_mib(std::span<const std::uint64_t> split_bytes);

// The "-d" text of a worker: the device alone, or "{device},CPU" when part
// of its share lies in system RAM.
std::string worker_device(std::string_view device, bool ram_part);

// CPU threads for a worker's RAM part: half the logical processors, at
// least 1; 1 when the count is unknown.
std::uint32_t worker_threads(std::optional<std::uint32_t> logical_processors);

}  // namespace velnor::node::pool::engine
