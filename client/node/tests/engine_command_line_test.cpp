/*
 * Checks the exact arguments and environment that the engine programs are started with, and the
 * reading of worker addresses. A launch description is filled in, turned into a list of words by
 * llama_server_args or rpc_server_args, and compared as a whole, so order counts too. The
 * environment comes from engine_env and depends on the transport. Addresses go through
 * parse_rpc_endpoint first, and the head's --rpc option is built from its results.
 */
#include <gtest/gtest.h>

#include "pool/engine/command_line.hpp"

using namespace velnor::node::pool::engine;
using velnor::config::PoolTransport;
using Args = std::vector<std::string>;
using Env = std::vector<EnvPair>;

namespace {

// For addresses that are meant to be valid. A refused one marks the test as failed and yields an
// empty endpoint, so the error result is never dereferenced.
RpcEndpoint endpoint(std::string_view text) {
    auto e = parse_rpc_endpoint(text);
    EXPECT_TRUE(e) << text;
    return e ? *e : RpcEndpoint{};
}

// A head that runs the model on its own device, the base that the tests change. context is per
// parallel slot: 8192 times 4 gives the 32768 expected after -c.
HeadLaunch head_alone() {
    HeadLaunch h;
    h.model = "/state/models/qwen-7b/qwen-7b.gguf";
    h.alias = "qwen-7b";
    h.host = "127.0.0.1";
    h.port = 18200;
    h.api_key_file = "/state/head.key";
    h.device = "CUDA0";
    h.split_bytes = {5ull << 30};
    h.context = 8192;
    h.parallel = 4;
    return h;
}

const Args kHeadCommon = {"-m",
                          "/state/models/qwen-7b/qwen-7b.gguf",
                          "--alias",
                          "qwen-7b",
                          "--host",
                          "127.0.0.1",
                          "--port",
                          "18200",
                          "--api-key-file",
                          "/state/head.key",
                          "-ngl",
                          "999"};

}  // namespace

// With a single device there is nothing to divide, so -sm and -ts are absent although split_bytes
// has an entry. Relay adds a variable to the environment and direct adds none.
TEST(HeadCommandLine, WithoutPeers) {
    Args expected = kHeadCommon;
    expected.insert(expected.end(), {"-dev", "CUDA0", "--fit", "off", "-c", "32768", "-np", "4",
                                     "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0", "--jinja",
                                     "--load-mode", "none", "--metrics", "--no-webui"});
    EXPECT_EQ(llama_server_args(head_alone()), expected);
    EXPECT_EQ(engine_env(PoolTransport::relay, {}), (Env{{"GGML_RPC_NO_RDMA", "1"}}));
    EXPECT_EQ(engine_env(PoolTransport::direct, {}), Env{});
}

// Peers put --rpc in front of the common arguments and the split at the end. Peers with 1 and 2
// devices give RPC0 to RPC2, numbered on across the peers.
TEST(HeadCommandLine, WithTwoPeersOfOneAndTwoDevices) {
    HeadLaunch h = head_alone();
    h.rpc = {endpoint("10.0.0.2:50052"), endpoint("127.0.0.1:41003")};
    h.peer_devices = {1, 2};
    // One entry for the local device and one for each of the three remote ones. 3221225472 bytes
    // are 3072 MiB; 1048575 and 0 would round down to 0 and are raised to 1; 2097151 rounds down
    // to 1.
    h.split_bytes = {3221225472, 1048575, 0, 2097151};
    Args expected = {"--rpc", "10.0.0.2:50052,127.0.0.1:41003"};
    expected.insert(expected.end(), kHeadCommon.begin(), kHeadCommon.end());
    expected.insert(expected.end(), {"-dev",       "CUDA0,RPC0,RPC1,RPC2",
                                     "--fit",      "off",
                                     "-c",         "32768",
                                     "-np",        "4",
                                     "-fa",        "on",
                                     "-ctk",       "q8_0",
                                     "-ctv",       "q8_0",
                                     "--jinja",    "--load-mode",
                                     "none",       "--metrics",
                                     "--no-webui", "-sm",
                                     "layer",      "-ts",
                                     "3072,1,1,1"});
    EXPECT_EQ(llama_server_args(h), expected);
}

// 4294967295 times 2 is 8589934590. In 32 bits the product would wrap to 4294967294.
TEST(HeadCommandLine, ContextIsMultipliedIn64Bits) {
    HeadLaunch h = head_alone();
    h.context = 4294967295u;
    h.parallel = 2;
    const Args args = llama_server_args(h);
    auto c = std::find(args.begin(), args.end(), "-c");
    ASSERT_NE(c, args.end());
    EXPECT_EQ(*(c + 1), "8589934590");
}

// Without a part in system RAM no thread count is passed. The relay variable follows the pairs
// given by the caller.
TEST(WorkerCommandLine, RelayOnTheGpuAlone) {
    WorkerLaunch w{"127.0.0.1", worker_device("CUDA0", false), std::nullopt, 50052};
    EXPECT_EQ(rpc_server_args(w), (Args{"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0", "-c"}));
    EXPECT_EQ(engine_env(PoolTransport::relay, {{"LLAMA_CACHE", "/state/llama-cache"}}),
              (Env{{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}}));
}

TEST(WorkerCommandLine, DirectWithAPartInSystemRam) {
    WorkerLaunch w{"192.168.1.20", worker_device("CUDA0", true), worker_threads(12), 50099};
    EXPECT_EQ(rpc_server_args(w),
              (Args{"-H", "192.168.1.20", "-p", "50099", "-d", "CUDA0,CPU", "-c", "-t", "6"}));
    EXPECT_EQ(engine_env(PoolTransport::direct, {{"LLAMA_CACHE", "/state/llama-cache"}}),
              (Env{{"LLAMA_CACHE", "/state/llama-cache"}}));
}

// Half the processor count, rounded down but at least 1: 13 gives 6, and 1 would give 0 without
// that minimum. An unknown count is treated as 1 thread.
TEST(WorkerCommandLine, ThreadsForTheRamPart) {
    EXPECT_EQ(worker_threads(std::nullopt), 1u);
    EXPECT_EQ(worker_threads(1), 1u);
    EXPECT_EQ(worker_threads(2), 1u);
    EXPECT_EQ(worker_threads(12), 6u);
    EXPECT_EQ(worker_threads(13), 6u);
}

TEST(EngineLists, DevicesAndSplit) {
    EXPECT_EQ(engine_device_list("CUDA0", 0), (Args{"CUDA0"}));
    EXPECT_EQ(engine_device_list("MTL0", 3), (Args{"MTL0", "RPC0", "RPC1", "RPC2"}));
    const std::uint64_t split[] = {0, 1, 1048575, 1048576, 2097151, 2097152, 3221225472};
    EXPECT_EQ(tensor_split_mib(split), (Args{"1", "1", "1", "1", "1", "2", "3072"}));
}

// Surrounding whitespace and leading zeros in the port are dropped, and IPv6 is written in its
// short lower-case form, so differing spellings of one address end up equal.
TEST(RpcEndpoints, DirectAddressesAreWrittenBackCanonically) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"10.0.0.2:50052", "10.0.0.2:50052"},
        {"  192.168.1.20:050052\n", "192.168.1.20:50052"},
        {"[FE80:0:0:0:0:0:0:1]:50052", "[fe80::1]:50052"},
        {"[fd00::0001]:1", "[fd00::1]:1"},
        {"[::ffff:10.0.0.1]:65535", "[::ffff:10.0.0.1]:65535"},
    };
    for (const auto& c : cases) {
        auto e = parse_rpc_endpoint(c.text);
        ASSERT_TRUE(e) << c.text << ": " << e.error();
        EXPECT_EQ(to_text(*e), c.canonical);
    }
}

// Host names, zone suffixes, port 0 and ports above 65535 are refused. IPv6 needs brackets and
// IPv4 must not have them. Since --rpc joins endpoints with commas, a text that holds a second
// endpoint or a further option must fail as a whole.
TEST(RpcEndpoints, TextsThatAreNotAnAddressWithAPortAreRefused) {
    for (const char* text :
         {"worker.local:50052", "10.0.0.2", "10.0.0.2:0", "10.0.0.2:65536", "10.0.0.2:+5",
          "10.0.0.2:-1", "fe80::1:50052", "[fe80::1]", "[fe80::1]50052", "[10.0.0.2]:1",
          "010.0.0.2:1", "", "10.0.0.2:50052 --override-kv x", "10.0.0.2:1,10.0.0.3:1",
          "[fe80::1%eth0]:1", "10.0.0.256:1"}) {
        auto e = parse_rpc_endpoint(text);
        // to_text is called only if parsing succeeded, as there is no endpoint to print otherwise.
        EXPECT_FALSE(e) << text << " -> " << (e ? to_text(*e) : "");
    }
    EXPECT_EQ(parse_rpc_endpoint("worker.local:50052").error(),
              "direct address \"worker.local:50052\" is not an IP address with a port");
}
