// The role start in-process with the stand-in engines as the real engine
// programs: the refusals and their texts, the worker's disk and direct
// routes and the tensor cache its engine finds, the head's forwarders and
// key, and the assignment task around them (Ready, the published head
// engine and its stats, Stopped on a cancel, also in the middle of hashing
// a large model, Failed when the engine ends by itself or stops answering).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "gguf_writer.hpp"
#include "pool/engine/process.hpp"
#include "pool/head/proxy.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/shortage.hpp"
#include "pool/models/store.hpp"
#include "pool/models/verified.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/roles/role_parts.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/rpc_index.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/session/assignment_state.hpp"
#include "pool/session/metrics.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/crypto.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "test_waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = velnor::config;
namespace asio = boost::asio;
using boost::asio::ip::tcp;
namespace engine = velnor::node::pool::engine;
namespace roles = velnor::node::pool::roles;
namespace net = velnor::net;
namespace runtime = velnor::runtime;
namespace protocol = velnor::protocol;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::Result;
using velnor::testing::can_connect;
using velnor::testing::EngineFolder;
using velnor::testing::free_port;
using velnor::testing::LogCapture;
using velnor::testing::read_record;
using velnor::testing::read_text;
using velnor::testing::wait_on;
using velnor::testing::wait_until;

constexpr std::uint64_t kGeneration = 7;
using State = protocol::EngineState;

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

// Runs a step without a value to its end on the runtime.
void finish(runtime::Runtime& rt, asio::awaitable<void> step) {
    auto done = [](asio::awaitable<void> s) -> asio::awaitable<bool> {
        co_await std::move(s);
        co_return true;
    };
    (void)wait_on(rt, done(std::move(step)), 60s);
}

bool can_bind_ipv6() {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v6(), ec);
    if (!ec)
        a.bind({asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

// `n` bytes that are not all alike.
std::string varied_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Bytes this process has read so far, by its own count.
std::uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// Whether this process holds `path` open.
bool holds_open(const fs::path& path) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code e;
        if (fs::read_symlink(fd.path(), e) == target)
            return true;
    }
    return false;
}

// A small GGUF model file: the worker's tensor index reads it.
std::string tiny_model() {
    velnor::node::pool::seed::testing::GgufWriter w;
    w.kv_string("general.architecture", "llama");
    w.tensor("blk.0.attn_q.weight", velnor::node::pool::seed::testing::kF32, {4, 2},
             std::string(32, 'q'));
    return w.bytes();
}

protocol::ModelSpec model_of(const std::string& bytes) {
    protocol::ModelSpec m;
    m.id = "m";
    m.name = "M";
    m.rank = 1;
    m.license = "MIT";
    m.context = 4096;
    m.parallel = 1;
    m.files = {{"m.gguf", bytes.size(), velnor::crypto::sha256_hex(bytes), {}}};
    return m;
}

protocol::Assignment worker_assignment(const protocol::ModelSpec& model,
                                       protocol::Role::Worker worker = {1, 0, {}, {}}) {
    return protocol::Assignment{kGeneration, model, protocol::Role{worker}};
}

protocol::Assignment head_assignment(const protocol::ModelSpec& model,
                                     std::vector<protocol::RpcPeer> peers,
                                     std::vector<std::uint64_t> split) {
    return protocol::Assignment{
        kGeneration, model,
        protocol::Role{protocol::Role::Head{std::move(peers), std::move(split)}}};
}

struct StartOptions {
    config::PoolTransport transport = config::PoolTransport::relay;
    bool engines = true;
    std::string rpc_host = "127.0.0.1";
    std::chrono::seconds head_starting_interval{60};
    RoleTimes times = {};  // the metrics poller's clocks from here
};

// Engine events of the channel as the test thread sees them.
class Events {
  public:
    Events() : channel_(make_event_channel()) {}
    EventSender sender() const { return channel_.sender; }

    // Everything received so far, in order.
    std::vector<RoleEvent> drain() {
        while (auto e = channel_.receiver.try_recv())
            seen_.push_back(std::move(*e));
        return seen_;
    }
    std::vector<State> states() {
        std::vector<State> out;
        for (const auto& e : drain())
            if (const auto* engine = std::get_if<RoleEvent::Engine>(&e.value))
                out.push_back(engine->state);
        return out;
    }
    template <typename S>
    bool has_state() {
        for (const auto& s : states())
            if (std::holds_alternative<S>(s.value))
                return true;
        return false;
    }
    template <typename S>
    bool wait_state(std::chrono::milliseconds limit = 30s) {
        return wait_until([&] { return has_state<S>(); }, limit);
    }
    std::optional<std::string> failed_detail() {
        for (const auto& s : states())
            if (const auto* f = std::get_if<State::Failed>(&s.value))
                return f->detail;
        return std::nullopt;
    }
    std::size_t count_stats() {
        std::size_t n = 0;
        for (const auto& e : drain())
            n += std::holds_alternative<RoleEvent::Stats>(e.value) ? 1 : 0;
        return n;
    }

  private:
    EventChannel channel_;
    std::vector<RoleEvent> seen_;
};

class RoleStartTest : public ::testing::Test {
  protected:
    // First in, last out: the runtime's threads log into it until they stop.
    LogCapture logs;
    velnor::testing::ContextFixture context;
    EngineFolder engines;
    std::optional<runtime::Runtime> rt;
    std::shared_ptr<models::ModelStore> store;
    std::string model_bytes = tiny_model();
    protocol::ModelSpec model = model_of(model_bytes);
    const fs::path state = context.dir.path;
    const fs::path worker_record = context.dir.path / "worker.record";
    const fs::path head_record = context.dir.path / "head.record";

    void SetUp() override {
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 4});
        ASSERT_TRUE(built) << built.error();
        rt.emplace(std::move(*built));
        fs::create_directories(state / "logs");
        auto opened = models::open_model_store(state / "models", {});
        ASSERT_TRUE(opened);
        store = *opened;
        EngineFolder::control(engines.rpc_server, {{"FAKE_RECORD", worker_record.string()}});
        EngineFolder::control(engines.llama_server, {{"FAKE_RECORD", head_record.string()}});
    }

    void TearDown() override {
        if (rt)
            rt->shutdown();
    }

    const fs::path model_path = state / "models" / "m" / "m.gguf";
    const fs::path rpc_cache = state / "llama-cache" / "rpc";

    void put_model_on_disk() {
        fs::create_directories(state / "models" / "m");
        velnor::testing::write_text(model_path, model_bytes);
    }

    // The model is `bytes` from here on, in place of the tiny one.
    void use_model(std::string bytes) {
        model_bytes = std::move(bytes);
        model = model_of(model_bytes);
    }

    std::shared_ptr<SessionContext> session(const StartOptions& o = {},
                                            std::shared_ptr<PoolContext> ctx = nullptr) {
        SessionContextInit init;
        if (o.engines)
            init.engines = engines.resolve();
        init.ctx = ctx ? std::move(ctx) : context.ctx;
        init.catalog = {model};
        init.store = store;
        init.rpc_port = free_port();
        init.head_port = free_port();
        init.transport = o.transport;
        init.roles = roles::engine_role_runtime();
        init.role_times = o.times;
        init.role_times.head_starting_interval = o.head_starting_interval;
        auto sctx = make_session_context(std::move(init));
        sctx->rpc_host.set(o.rpc_host);
        return sctx;
    }

    Result<RunningRole, std::string> start(const std::shared_ptr<SessionContext>& sctx,
                                           protocol::Assignment assignment, Events& events,
                                           runtime::CancellationToken cancel = {}) {
        return wait_on(
            *rt,
            roles::engine_role_runtime().start(sctx, std::move(assignment), std::move(cancel),
                                               events.sender(), kGeneration),
            60s);
    }

    void stop(RunningRole role) {
        for (const auto& f : role.forwarders)
            f.task.abort();
        finish(*rt, engine::stop_engine(std::move(role.engine)));
    }
};

// ---- Refusals ----------------------------------------------------------------

TEST_F(RoleStartTest, EveryRefusalEndsTheStartWithItsTextAndStartsNothing) {
    put_model_on_disk();
    const std::uint64_t budget = effective_budget_bytes(*context.ctx);
    const std::uint64_t ram_budget = ram_budget_bytes(*context.ctx);
    ASSERT_GT(budget, 0u);
    velnor::testing::ContextFixture no_gpu(velnor::testing::lending_settings(),
                                           protocol::Machine{64 * velnor::testing::kGiB, {}});
    protocol::ModelSpec unknown = model;
    unknown.id = "x";
    protocol::ModelSpec other_files = model;
    other_files.files[0].sha256 = std::string(64, 'b');
    protocol::ModelSpec heavy_head = model;
    heavy_head.head_bytes = budget;

    struct Case {
        std::string name;
        StartOptions options;
        protocol::Assignment assignment;
        std::string error;
        std::shared_ptr<PoolContext> ctx = nullptr;
    };
    const std::vector<Case> cases = {
        {"no engines", {.engines = false}, worker_assignment(model), "engine binaries missing"},
        {"unknown model", {}, worker_assignment(unknown), "model x is not in this node's catalog"},
        {"other files",
         {},
         worker_assignment(other_files),
         "model m is not in this node's catalog"},
        {"no accelerator", {}, worker_assignment(model), "no supported accelerator", no_gpu.ctx},
        {"RAM part over the share",
         {},
         worker_assignment(model, {1, 2, {}, {}}),
         "RAM part 2 B exceeds share 1 B"},
        {"GPU part over the budget",
         {},
         worker_assignment(model, {budget + 1, 0, {}, {}}),
         fmt::format("GPU part {} B exceeds local budget {} B", budget + 1, budget)},
        {"RAM part over the RAM budget",
         {},
         worker_assignment(model, {ram_budget + 1, ram_budget + 1, {}, {}}),
         fmt::format("RAM part {} B exceeds local RAM budget {} B", ram_budget + 1, ram_budget)},
        {"head over the budget",
         {},
         head_assignment(heavy_head, {}, {1}),
         fmt::format("head share {} B exceeds local budget {} B", budget + 1, budget)},
        {"head without a split",
         {},
         head_assignment(model, {}, {}),
         fmt::format("head share 18446744073709551615 B exceeds local budget {} B", budget)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        auto started = start(session(c.options, c.ctx), c.assignment, events);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(events.states().empty()) << "a refused start reported a state";
    }
    EXPECT_FALSE(fs::exists(worker_record));
    EXPECT_FALSE(fs::exists(head_record));
}

// The device count is checked once the model is on disk: the hub has heard
// Starting by then, and then hears the failure.
TEST_F(RoleStartTest, AHeadWhoseSplitMissesADeviceFailsAfterStarting) {
    put_model_on_disk();
    Events events;
    auto started = start(
        session(), head_assignment(model, {{"w1", std::nullopt, std::nullopt, 1}}, {1}), events);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "split has 1 entries for 2 devices");
    EXPECT_TRUE(events.has_state<State::Starting>());
    EXPECT_FALSE(fs::exists(head_record));
}

// ---- The worker --------------------------------------------------------------

TEST_F(RoleStartTest, AWorkerWithTheModelOnDiskIndexesItAndServesIt) {
    put_model_on_disk();
    auto sctx = session();
    Events events;
    auto started = start(sctx, worker_assignment(model), events);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->forwarders.empty());
    EXPECT_EQ(started->head, nullptr);

    const auto slot = sctx->seeding.get();
    EXPECT_EQ(slot.generation, kGeneration);
    ASSERT_NE(slot.seeder, nullptr) << "the tensor index was not kept";
    ASSERT_EQ(slot.seeder->local.parts.size(), 1u);
    EXPECT_EQ(slot.seeder->local.parts[0].first, state / "models" / "m" / "m.gguf");
    EXPECT_EQ(slot.seeder->local.cache_dir, state / "llama-cache" / "rpc");
    EXPECT_EQ(slot.seeder->table, nullptr);

    const auto record = read_record(worker_record);
    ASSERT_TRUE(record);
    const std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(sctx->rpc_port),
                                           "-d", "CUDA0",     "-c"};
    EXPECT_EQ(record->args, args);
    EXPECT_EQ(record->env.at("LLAMA_CACHE"), (state / "llama-cache").string());
    EXPECT_EQ(record->env.at("GGML_RPC_NO_RDMA"), "1");
    EXPECT_TRUE(events.has_state<State::Starting>());
    EXPECT_TRUE(logs.matching({"No room on disk"}).empty());
    EXPECT_TRUE(can_connect("127.0.0.1", sctx->rpc_port));
    stop(std::move(*started));
}

// The engine loads a cached tensor by its name alone. Whatever its cache
// holds that does not match its name is gone before it starts: a save cut
// short by a full disk or a killed engine, other bytes, a file of another
// name. A tensor the head sent once and the engine saved stays, with or
// without an index: it spares the link at the next start.
TEST_F(RoleStartTest, AWorkerEngineStartsOnlyWithCacheFilesThatMatchTheirNames) {
    namespace seed = velnor::node::pool::seed;
    const std::string tensor = varied_bytes(seed::kRpcMinTensorBytes + 1);
    seed::testing::GgufWriter w;
    w.kv_string("general.architecture", "llama");
    w.tensor("blk.0.ffn_up.weight", seed::testing::kI8, {tensor.size()}, tensor);
    w.tensor("blk.0.attn_norm.weight", seed::testing::kF32, {4}, std::string(16, 'n'));
    use_model(w.bytes());
    put_model_on_disk();
    const std::string name = seed::tensor_hash_name(seed::fnv1a64(tensor));
    std::string flipped = tensor;
    flipped[flipped.size() / 2] ^= 1;
    // Bytes no local part holds: only the head could have sent them.
    const std::string sent = varied_bytes(64 * 1024);
    const std::string sent_name = seed::tensor_hash_name(seed::fnv1a64(sent));

    struct Footing {
        std::string name;
        StartOptions options;
        bool indexed;
    };
    const std::vector<Footing> footings = {
        {"the share on disk with its index", {}, true},
        {"every tensor over the link", {.transport = config::PoolTransport::direct}, false},
    };
    struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the tensor's bytes", name, tensor, true},
        {"cut short", name, tensor.substr(0, 6'270'976), false},
        {"other bytes of its length", name, flipped, false},
        {"empty", name, "", false},
        {"a temporary file", name + ".part", tensor, false},
        {"a tensor the head sent", sent_name, sent, true},
        {"a tensor the head sent, cut short", sent_name, sent.substr(0, 40'000), false},
        {"an empty file named by the hash of no bytes", seed::tensor_hash_name(seed::fnv1a64("")),
         "", false},
        {"a stray name", "notes.txt", "notes", false},
    };
    for (const Footing& f : footings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(f.name + ": " + c.name);
            fs::remove_all(rpc_cache);
            fs::create_directories(rpc_cache);
            // The cache already belongs to this model: nothing clears it whole.
            velnor::testing::write_text(rpc_cache / ".model", "m");
            velnor::testing::write_text(rpc_cache / c.file, c.bytes);
            const auto removals = [&] {
                return logs
                    .matching({"Removed tensor cache files that do not match their names",
                               "files=1", fmt::format("bytes={}", c.bytes.size())})
                    .size();
            };
            const std::size_t removals_before = removals();
            auto sctx = session(f.options);
            Events events;
            auto started = start(sctx, worker_assignment(model), events);
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(fs::exists(rpc_cache / c.file), c.kept);
            if (c.kept) {
                EXPECT_EQ(read_text(rpc_cache / c.file), c.bytes);
            }
            EXPECT_EQ(removals(), removals_before + (c.kept ? 0 : 1));
            EXPECT_EQ(read_text(rpc_cache / ".model"), "m");
            EXPECT_EQ(sctx->seeding.get().seeder != nullptr, f.indexed);
            stop(std::move(*started));
        }
    }
}

// Another program on the RPC port: the engine would end at once while the
// port answers, so the start fails before it.
TEST_F(RoleStartTest, AWorkerWhosePortIsTakenFailsWithoutStartingItsEngine) {
    put_model_on_disk();
    auto sctx = session();
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), sctx->rpc_port));
    Events events;
    auto started = start(sctx, worker_assignment(model), events);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              fmt::format("RPC port {} is in use by another program", sctx->rpc_port));
    EXPECT_FALSE(read_record(worker_record, 200ms)) << "the engine was started";
}

// A disk without room for the model: the engine starts at once and takes
// the share from the head, and the hub hears that the model would come over
// the link.
TEST_F(RoleStartTest, AWorkerWithoutRoomOnDiskTakesItsShareOverTheLink) {
    models::StoreOptions options;
    const fs::path mount = fs::canonical(state);
    options.limits = models::make_store_limits(0, std::nullopt, [mount] {
        return std::vector<velnor::platform::DiskInfo>{{mount, 10'000'000'000, 0}};
    });
    auto opened = models::open_model_store(state / "models", {}, std::move(options));
    ASSERT_TRUE(opened);
    store = *opened;
    auto sctx = session();
    Events events;
    auto started = start(sctx, worker_assignment(model), events);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(logs.matching({"WARN", "No room on disk for the model; the share comes over the link",
                             "model=m", "missing_gib=0"})
                  .size(),
              1u);
    const auto shortage = models::read_disk_shortage(*store);
    ASSERT_TRUE(shortage);
    EXPECT_TRUE(shortage->over_link);
    EXPECT_EQ(sctx->seeding.get().seeder, nullptr);
    EXPECT_FALSE(fs::exists(state / "models" / "m" / "m.gguf"));
    for (const auto& s : events.states())
        EXPECT_FALSE(std::holds_alternative<State::Downloading>(s.value));
    const auto record = read_record(worker_record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->env.at("GGML_RPC_NO_RDMA"), "1");
    stop(std::move(*started));
}

// With the direct transport nothing is fetched: the engine binds the
// session's RPC host and takes every tensor from the head.
TEST_F(RoleStartTest, AWorkerOnTheDirectTransportFetchesNothingAndBindsTheRpcHost) {
    struct Case {
        std::string host;
        std::string readiness;  // how the host is dialled
    };
    const bool ipv6 = can_bind_ipv6();
    std::vector<Case> cases = {{"127.0.0.2", "127.0.0.2"}};
    if (ipv6)
        cases.push_back({"::1", "::1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        fs::remove(worker_record);
        auto sctx = session({.transport = config::PoolTransport::direct, .rpc_host = c.host});
        Events events;
        auto started = start(sctx, worker_assignment(model, {1, 1, {}, {}}), events);
        ASSERT_TRUE(started) << started.error();
        const auto record = read_record(worker_record);
        ASSERT_TRUE(record);
        ASSERT_GE(record->args.size(), 6u);
        EXPECT_EQ(record->args[1], c.host);
        EXPECT_EQ(record->args[5], "CUDA0,CPU") << "a share with a RAM part";
        EXPECT_EQ(record->env.count("GGML_RPC_NO_RDMA"), 0u);
        EXPECT_TRUE(can_connect(c.readiness, sctx->rpc_port));
        for (const auto& s : events.states())
            EXPECT_FALSE(std::holds_alternative<State::Downloading>(s.value));
        EXPECT_EQ(sctx->seeding.get().seeder, nullptr);
        stop(std::move(*started));
    }
    EXPECT_FALSE(fs::exists(state / "models" / "m" / "m.gguf"));
    if (!ipv6)
        GTEST_SKIP() << "no IPv6 loopback here; the IPv6 host was not tried";
}

TEST(RoleAddress, AnIpv6HostIsBracketedOnce) {
    EXPECT_EQ(roles::host_port_text("127.0.0.1", 50052), "127.0.0.1:50052");
    EXPECT_EQ(roles::host_port_text("::1", 50052), "[::1]:50052");
    EXPECT_EQ(roles::host_port_text("[fe80::1]", 50052), "[fe80::1]:50052");
}

// ---- The head ------------------------------------------------------------------

// Each start makes a new key and the file holds the last one, readable by
// the owner alone.
TEST_F(RoleStartTest, TwoHeadStartsWriteTwoKeys) {
    put_model_on_disk();
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        Events events;
        auto started = start(session(), head_assignment(model, {}, {1}), events);
        ASSERT_TRUE(started) << started.error();
        ASSERT_NE(started->head, nullptr);
        EXPECT_TRUE(started->forwarders.empty());
        const std::string key = started->head->engine_key;
        EXPECT_EQ(key.size(), 64u);
        EXPECT_EQ(read_text(state / "head.key"), key + "\n");
        struct stat st {};
        ASSERT_EQ(::stat((state / "head.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        keys.push_back(key);
        stop(std::move(*started));
    }
    EXPECT_NE(keys[0], keys[1]);
}

// ---- The assignment task ---------------------------------------------------------

class AssignmentTaskTest : public RoleStartTest {
  protected:
    RunningAssignment begin(const std::shared_ptr<SessionContext>& sctx,
                            protocol::Assignment assignment, Events& events) {
        return begin_assignment(rt->make_executor(), sctx, std::move(assignment), {},
                                events.sender());
    }
    void end(RunningAssignment& running) {
        running.cancel.cancel();
        finish(*rt, running.task.join());
    }
};

// A head reaching a worker over the relay: a loopback forwarder that the
// engine's --rpc names; once ready the head engine is published and its
// stats flow; the end takes all of it down again.
TEST_F(AssignmentTaskTest, AHeadWithARelayPeerServesThroughAForwarder) {
    put_model_on_disk();
    // No worker stands behind the peer here: the engine is not asked to
    // reach it (two real nodes do that in pool_two_node_tests).
    EngineFolder::control(engines.llama_server,
                          {{"FAKE_RECORD", head_record.string()}, {"FAKE_RPC_IGNORE", "1"}});
    auto sctx = session();
    Events events;
    // A peer with 0 devices counts as one.
    auto running = begin(
        sctx, head_assignment(model, {{"w1", std::nullopt, std::nullopt, 0}}, {1, 1}), events);
    ASSERT_TRUE(events.wait_state<State::Ready>())
        << ::testing::PrintToString(events.failed_detail());
    auto head = current_head(*context.ctx);
    ASSERT_NE(head, nullptr) << "the head engine was not published";
    EXPECT_EQ(head->generation, kGeneration);
    EXPECT_EQ(head->base_url, fmt::format("http://127.0.0.1:{}", sctx->head_port));
    EXPECT_EQ(read_text(state / "head.key"), head->engine_key + "\n");
    ASSERT_EQ(head->links.size(), 1u);
    EXPECT_EQ(head->links[0].first, "w1");

    const auto record = read_record(head_record);
    ASSERT_TRUE(record);
    const auto rpc = std::find(record->args.begin(), record->args.end(), "--rpc");
    ASSERT_NE(rpc, record->args.end());
    ASSERT_NE(rpc + 1, record->args.end());
    const std::string forwarder = *(rpc + 1);
    ASSERT_TRUE(forwarder.starts_with("127.0.0.1:")) << forwarder;
    const auto port = static_cast<std::uint16_t>(std::stoi(forwarder.substr(10)));
    EXPECT_TRUE(can_connect("127.0.0.1", port)) << "nothing listens on the forwarder";
    EXPECT_EQ(record->env.at("GGML_RPC_NO_RDMA"), "1");
    EXPECT_EQ(record->env.count("LLAMA_CACHE"), 0u);

    EXPECT_TRUE(wait_until([&] { return events.count_stats() > 0; }, 30s))
        << "no stats from the metrics poller";

    end(running);
    EXPECT_TRUE(events.has_state<State::Stopped>());
    EXPECT_EQ(current_head(*context.ctx), nullptr);
    EXPECT_TRUE(wait_until([&] { return !can_connect("127.0.0.1", port); }, 10s))
        << "the forwarder outlived its role";
    // The poller is gone too: it held the head engine's record, which the
    // test's copy is now the last of.
    EXPECT_TRUE(wait_until([&] { return head.use_count() == 1; }, 10s))
        << "the metrics poller outlived its role";
}

TEST_F(AssignmentTaskTest, ACancelWhileTheEngineLoadsStopsItAndReportsStopped) {
    EngineFolder::control(engines.rpc_server, {{"FAKE_RECORD", worker_record.string()},
                                               {"FAKE_LISTEN_DELAY_MS", "600000"}});
    put_model_on_disk();
    auto sctx = session();
    Events events;
    auto running = begin(sctx, worker_assignment(model), events);
    ASSERT_TRUE(events.wait_state<State::Starting>());
    const fs::path pid_file = state / "logs" / "engine-worker.pid";
    ASSERT_TRUE(wait_until([&] { return !read_text(pid_file).empty(); }, 30s));
    const int pid = std::stoi(read_text(pid_file));
    ASSERT_TRUE(alive(pid));

    end(running);
    EXPECT_TRUE(events.has_state<State::Stopped>());
    EXPECT_FALSE(events.has_state<State::Ready>());
    EXPECT_FALSE(events.failed_detail()) << *events.failed_detail();
    EXPECT_FALSE(alive(pid)) << "the engine outlived the cancelled start";
    EXPECT_EQ(logs.matching({"Engine stopped generation=7 role=worker"}).size(), 1u);
}

// A stop while the worker hashes a model of gigabytes for its tensor index
// ends the start at the next read buffer, not after the model: no engine
// starts and no index is written.
TEST_F(AssignmentTaskTest, AStopWhileTheTensorIndexIsBuiltStartsNoEngine) {
    namespace seed = velnor::node::pool::seed;
    // A sparse file: the tensor takes no room on the disk.
    constexpr std::uint64_t kTensorBytes = 8ull << 30;
    seed::testing::GgufWriter w;
    w.kv_string("general.architecture", "llama");
    w.tensor_at("blk.0.ffn_up.weight", seed::testing::kI8, {kTensorBytes}, 0);
    const std::uint64_t file_bytes = w.data_start() + kTensorBytes;
    model.files[0].bytes = file_bytes;
    model.files[0].sha256 = std::string(64, 'a');

    struct Case {
        std::string name;
        std::uint64_t read_before_stop;  // bytes the build has read by then
    };
    const std::vector<Case> cases = {
        {"as the build opens the model", 0},
        {"a quarter of a gigabyte into the hashing", 256ull << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(model_path.parent_path());
        velnor::testing::write_text(model_path, w.header());
        fs::resize_file(model_path, file_bytes);
        // Verified before: the start hashes nothing but the index.
        const auto meta = velnor::platform::file_metadata(model_path);
        ASSERT_TRUE(meta);
        models::save_verified_cache(
            *store, models::path_text(model_path),
            {meta->size, meta->mtime_secs, model.files[0].sha256, models::now_unix_secs()});
        const std::uint64_t read_at_start = bytes_read_by_this_process();

        auto sctx = session();
        Events events;
        auto running = begin(sctx, worker_assignment(model), events);
        ASSERT_TRUE(wait_until(
            [&] {
                return holds_open(model_path) &&
                       bytes_read_by_this_process() >= read_at_start + c.read_before_stop;
            },
            60s))
            << "the index build never began";
        end(running);

        EXPECT_TRUE(events.has_state<State::Stopped>());
        EXPECT_FALSE(events.has_state<State::Starting>());
        EXPECT_FALSE(events.has_state<State::Ready>());
        EXPECT_FALSE(events.failed_detail()) << *events.failed_detail();
        EXPECT_FALSE(fs::exists(worker_record)) << "an engine started after the stop";
        EXPECT_TRUE(logs.matching({"RPC tensor index built"}).empty());
        EXPECT_FALSE(fs::exists(seed::rpc_index_path(model_path)));
        EXPECT_EQ(sctx->seeding.get().seeder, nullptr);
    }
}

TEST_F(AssignmentTaskTest, AnEngineThatCrashesIsReportedFailedWithItsText) {
    EngineFolder::control(engines.rpc_server,
                          {{"FAKE_EXIT_CODE", "3"}, {"FAKE_EXIT_AFTER_MS", "5000"}});
    put_model_on_disk();
    auto sctx = session();
    Events events;
    auto running = begin(sctx, worker_assignment(model), events);
    ASSERT_TRUE(events.wait_state<State::Failed>());
    EXPECT_TRUE(events.has_state<State::Ready>());
    EXPECT_EQ(events.failed_detail(), "worker exited: exit status: 3");
    finish(*rt, running.task.join());
}

// A head engine that stops answering (stopped by a signal, so that it takes
// connections and never answers them): once its metrics polls have gone
// unanswered for the silence limit, the engine is stopped, which fails the
// request it held, and the role is reported failed.
TEST_F(AssignmentTaskTest, AHeadEngineThatStopsAnsweringIsStoppedAndReportedFailed) {
    put_model_on_disk();
    StartOptions options;
    options.times.metrics_period = 100ms;
    options.times.metrics_request_limit = 1s;
    options.times.head_silence_limit = 2s;
    auto sctx = session(options);
    Events events;
    auto running = begin(sctx, head_assignment(model, {}, {1}), events);
    ASSERT_TRUE(events.wait_state<State::Ready>())
        << ::testing::PrintToString(events.failed_detail());
    auto head = current_head(*context.ctx);
    ASSERT_NE(head, nullptr);
    const int pid = std::stoi(read_text(state / "logs" / "engine-head.pid"));
    ASSERT_TRUE(alive(pid));
    // Whatever happens below, no stopped engine outlives the test.
    struct KillAtEnd {
        int pid;
        ~KillAtEnd() {
            if (alive(pid))
                ::kill(pid, SIGKILL);
        }
    } kill_at_end{pid};
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    // A request that is not streamed may wait ten minutes for its answer;
    // the engine's end answers it sooner.
    auto answered = std::make_shared<std::promise<net::ServerAnswer>>();
    auto answer = answered->get_future();
    rt->spawn(
        [](std::shared_ptr<HeadEngine> head,
           std::shared_ptr<std::promise<net::ServerAnswer>> p) -> asio::awaitable<void> {
            p->set_value(co_await head::answer_from_head_engine(
                std::move(head), "/v1/chat/completions", std::nullopt, R"({"messages":[]})"));
        }(head, answered),
        "request");
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the request still waits";
    const net::ServerAnswer got = answer.get();
    EXPECT_EQ(got.status, 502u);
    const auto* body = std::get_if<std::string>(&got.body);
    ASSERT_NE(body, nullptr);
    EXPECT_NE(body->find(R"("message":"engine: )"), std::string::npos) << *body;

    ASSERT_TRUE(events.wait_state<State::Failed>());
    EXPECT_EQ(events.failed_detail(), std::string(velnor::node::pool::head_engine_not_answering));
    EXPECT_FALSE(alive(pid)) << "the engine that stopped answering still runs";
    EXPECT_EQ(current_head(*context.ctx), nullptr);
    EXPECT_EQ(logs.matching({"Head engine not answering; stopping it generation=7"}).size(), 1u);
    finish(*rt, running.task.join());
}

// ---- Starting while the head loads ------------------------------------------------

TEST(HeadLoading, StartingIsSentAgainOnlyAfterIntervalsWithLinkTraffic) {
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(built) << built.error();
    Events events;
    auto meter = stream::new_link_stats();
    stream::LinkList links{{"w1", meter}};
    // The test ticks the loop itself; the loop asking for its next tick is
    // the sign that it has finished looking at the last one.
    auto [ticks, tick_rx] = runtime::make_channel<int>();
    std::atomic<std::size_t> asked{0};
    roles::NextTick next_tick = [rx = std::make_shared<decltype(tick_rx)>(std::move(tick_rx)),
                                 &asked]() -> asio::awaitable<void> {
        asked.fetch_add(1);
        (void)co_await rx->recv();
    };
    built->spawn(roles::repeat_starting_while_links_busy(links, events.sender(), kGeneration,
                                                         std::move(next_tick)),
                 "starting");
    ASSERT_TRUE(wait_until([&] { return asked.load() == 1; }, 10s));
    auto tick = [&, t = std::move(ticks)]() mutable {
        const std::size_t before = asked.load();
        t.send(0);
        return wait_until([&] { return asked.load() == before + 1; }, 10s);
    };
    for (std::size_t n = 1; n <= 3; ++n) {
        // Intervals without traffic send nothing.
        ASSERT_TRUE(tick());
        ASSERT_TRUE(tick());
        EXPECT_EQ(events.states().size(), n - 1) << "a report without traffic";
        meter->waits.fetch_add(1);
        ASSERT_TRUE(tick());
        EXPECT_EQ(events.states().size(), n) << "one report per change";
    }
    for (const auto& s : events.states())
        EXPECT_TRUE(std::holds_alternative<State::Starting>(s.value));
    built->shutdown();
}

}  // namespace
