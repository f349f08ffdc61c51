/*
 * Turns the decisions of a role start into argument lists and environment pairs for the two
 * engines. For the head, llama_server_args has to_text write each endpoint, engine_device_list
 * name the devices and tensor_split_mib scale the shares, then joins each list into one
 * comma-separated argument. parse_rpc_endpoint reads address text into binary values that to_text
 * prints afresh, so the spelling received is not passed on. The lists in a HeadLaunch are taken as
 * given: their lengths and order must already agree.
 */
#include "pool/engine/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "base/text.hpp"

namespace velnor::node::pool::engine {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// A path as command-line text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p) {
    return text::utf8_lossy(p.native());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string to_text(const RpcEndpoint& endpoint) {
    if (const auto* v4 = std::get_if<protocol::Ipv4Address>(&endpoint.ip)) {
        return fmt::format("{}.{}.{}.{}:{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3], endpoint.port);
    }
    const auto& v6 = std::get<protocol::Ipv6Address>(endpoint.ip);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(v6.begin(), v6.end(), bytes.begin());
    // The brackets keep the port apart from the address's own colons. The address is built from
    // bytes alone, so the text carries no scope id.
    return fmt::format("[{}]:{}", boost::asio::ip::address_v6(bytes).to_string(), endpoint.port);
}

Result<RpcEndpoint, std::string> parse_rpc_endpoint(std::string_view text) {
    // Quotes the text as it was received, before trimming.
    auto refuse = [text] {
        return Err(fmt::format("direct address {} is not an IP address with a port",
                               text::debug_quote(text)));
    };
    const std::string_view t = text::trim(text);
    std::string_view host;
    std::string_view port;
    if (!t.empty() && t.front() == '[') {
        const std::size_t close = t.find(']');
        // The size test comes before t[close + 1] is read. In "[fe80::1]:50052" close is 8, so the
        // host is the 7 characters from index 1 and the port starts at index 10.
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            return refuse();
        }
        host = t.substr(1, close - 1);
        port = t.substr(close + 2);
    } else {
        const std::size_t colon = t.find(':');
        // A second colon: an IPv6 address without brackets, whose port
        // cannot be told from its last group.
        if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
            return refuse();
        }
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
    }
    auto ip = protocol::parse_ip(host);
    if (!ip) {
        return refuse();
    }
    const bool bracketed = !t.empty() && t.front() == '[';
    if (bracketed != std::holds_alternative<protocol::Ipv6Address>(*ip)) {
        return refuse();
    }
    // Digits only: the canonical form must say exactly what was meant.
    if (port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse();
    }
    auto number = text::parse_u16(port);
    if (!number || *number == 0) {
        return refuse();
    }
    return RpcEndpoint{*ip, *number};
}

std::vector<std::string> engine_device_list(std::string_view device, std::uint64_t remote_devices) {
    std::vector<std::string> out{std::string(device)};
    for (std::uint64_t i = 0; i < remote_devices; ++i) {
        out.push_back(fmt::format("RPC{}", i));
    }
    return out;
}

std::vector<std::string> tensor_split_mib(std::span<const std::uint64_t> split_bytes) {
    std::vector<std::string> out;
    out.reserve(split_bytes.size());
    for (std::uint64_t bytes : split_bytes) {
        // The values serve as proportions, so rounding down shifts the split only slightly, but a
        // 0 would give a device no share at all. 3221225472 bytes become 3072, and 500000 bytes
        // round to 0 and are raised to 1.
        out.push_back(std::to_string(std::max<std::uint64_t>(bytes / kMiB, 1)));
    }
    return out;
}

std::vector<std::string> llama_server_args(const HeadLaunch& launch) {
    std::vector<std::string> args;
    const bool has_rpc = !launch.rpc.empty();
    if (has_rpc) {
        std::vector<std::string> endpoints;
        for (const auto& e : launch.rpc) {
            endpoints.push_back(to_text(e));
        }
        // This must come before "-dev": llama-server looks device names up as it reads them, and
        // the RPC ones exist only once "--rpc" has been handled.
        args.insert(args.end(), {"--rpc", join(endpoints, ",")});
    }
    std::uint64_t remote = 0;
    // Counts devices, not workers: two workers with 1 and 2 devices give 3, hence RPC0 to RPC2
    // after the local device.
    for (std::uint8_t d : launch.peer_devices) {
        remote += d;
    }
    // "-c" takes the total for all slots, so 32768 per slot with 4 slots gives 131072. Both
    // factors are widened first because the product can exceed 32 bits.
    const std::uint64_t ctx = std::uint64_t{launch.context} * std::uint64_t{launch.parallel};
    // 999 is meant to exceed the model's layer count, so every layer is offloaded, and "--fit off"
    // keeps llama-server from adjusting the placement chosen here. The quantized value cache
    // ("-ctv") needs flash attention, so "-fa on" has to stay with it. The API key is passed as a
    // file path, which keeps the key itself out of the process list.
    args.insert(args.end(), {
                                "-m",
                                path_text(launch.model),
                                "--alias",
                                launch.alias,
                                "--host",
                                launch.host,
                                "--port",
                                std::to_string(launch.port),
                                "--api-key-file",
                                path_text(launch.api_key_file),
                                "-ngl",
                                "999",
                                "-dev",
                                join(engine_device_list(launch.device, remote), ","),
                                "--fit",
                                "off",
                                "-c",
                                std::to_string(ctx),
                                "-np",
                                std::to_string(launch.parallel),
                                "-fa",
                                "on",
                                "-ctk",
                                "q8_0",
                                "-ctv",
                                "q8_0",
                                "--jinja",
                                "--load-mode",
                                "none",
                                "--metrics",
                                "--no-webui",
                            });
    if (has_rpc) {
        // The shares are matched to devices by position, so split_bytes must follow the "-dev"
        // order. Without workers split_bytes is not used.
        args.insert(args.end(),
                    {"-sm", "layer", "-ts", join(tensor_split_mib(launch.split_bytes), ",")});
    }
    return args;
}

std::vector<std::string> rpc_server_args(const WorkerLaunch& launch) {
    // Here the closing "-c" is a switch that turns on the RPC server's local tensor cache; unlike
    // llama-server's "-c" it takes no value, so "-t" can follow it directly.
    std::vector<std::string> args{"-H", launch.host,   "-p", std::to_string(launch.port),
                                  "-d", launch.device, "-c"};
    if (launch.threads) {
        args.insert(args.end(), {"-t", std::to_string(*launch.threads)});
    }
    return args;
}

std::vector<EnvPair> engine_env(config::PoolTransport transport, std::vector<EnvPair> pairs) {
    if (transport == config::PoolTransport::relay) {
        pairs.emplace_back("GGML_RPC_NO_RDMA", "1");
    }
    return pairs;
}

std::string worker_device(std::string_view device, bool ram_part) {
    return ram_part ? fmt::format("{},CPU", device) : std::string(device);
}

std::uint32_t worker_threads(std::optional<std::uint32_t> logical_processors) {
    if (!logical_processors) {
        return 1;
    }
    // Integer halving: 16 gives 8, 7 gives 3, and 1 gives 0, which is raised to 1.
    return std::max<std::uint32_t>(*logical_processors / 2, 1);
}

}  // namespace velnor::node::pool::engine
