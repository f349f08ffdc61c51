// The real `velnor-node pool` at start-up, with stand-in engines and a
// stand-in nvidia-smi: where it finds its engines and what it refuses, what
// the machine probe and the engine's device list make of the accelerator,
// and the catalog file named by VELNOR_CATALOG.
//
// Each run gets a folder of its own: home, state, a search path that holds
// only what the case puts there (so the machine's own nvidia-smi or engines
// never answer), an engine folder, and, for the cases about engines shipped
// beside the node, a link to the node's executable with an `engines` folder
// next to it. No hub listens: once started, the node backs off until SIGINT.
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.hpp"
#include "child_process.hpp"
#include "engine_test_support.hpp"
#include "protocol/catalog.hpp"

namespace {

using namespace std::chrono_literals;
using velnor::testing::bin_dir;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::EngineFolder;
using velnor::testing::read_text;
using velnor::testing::sha256_hex_of;
using velnor::testing::TempDir;
using velnor::testing::write_text;
namespace fs = std::filesystem;

using Settings = std::map<std::string, std::string>;

constexpr const char* kStarting = "INFO velnor_node::pool: Pool node starting ";
constexpr const char* kMissing =
    "WARN velnor_node::pool: Engine binaries missing; this node can spend but not lend error=";
constexpr const char* kNoDevice =
    "ERROR velnor_node::pool: The engine lists no device: it does not start here or sees no GPU; "
    "this node will not head a copy engine=";
// Logged once the session loop runs, so start-up is over.
constexpr const char* kSessionEnded = "WARN velnor_node::pool::session: Pool session ended";

// The stand-in engine's default device: CUDA0 of 8192 MiB.
const std::string kCuda8192 = "Cuda { vram_bytes: 8589934592 }";
// The stand-in nvidia-smi below reports 24576 MiB.
const std::string kCuda24576 = "Cuda { vram_bytes: 25769803776 }";
const Settings kSmi24576 = {{"FAKE_SMI_MEMORY", "24576"}};
const Settings kCpuOnly = {
    {"FAKE_DEVICES", "Available devices:\\n  CPU: c (64000 MiB, 1 MiB free)\\n"}};

std::string quoted_error(const std::string& text) {
    return "Error: " + velnor::text::debug_quote(text) + "\n";
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A value of the "Pool node starting" line: the text between "name=" and
// the next field's " next=". The accelerator's value holds blanks, so the
// fields are cut at their known neighbours.
std::string starting_field(const std::string& out, const std::string& name,
                           const std::string& next) {
    const auto line = out.find(kStarting);
    if (line == std::string::npos) {
        return "(no start line)";
    }
    const std::string text = out.substr(line, out.find('\n', line) - line);
    const auto from = text.find(" " + name + "=");
    const auto to = text.find(" " + next + "=");
    if (from == std::string::npos || to == std::string::npos || to < from) {
        return "(no " + name + " in: " + text + ")";
    }
    const auto begin = from + name.size() + 2;
    return text.substr(begin, to - begin);
}

// One run's folders and its environment.
struct NodeFolder {
    TempDir dir;
    fs::path home = dir.path / "home";
    fs::path state = dir.path / "state";
    fs::path search_path = dir.path / "path";
    fs::path engine_dir = dir.path / "engines";
    // A node "installed" here: its default engine folders are beside it.
    fs::path install = dir.path / "bin";
    fs::path record = dir.path / "engine-record.txt";
    fs::path node = bin_dir() / "velnor-node";
    // The hub's port: bound and never listening, so every connection is
    // refused and no other program can take the port while the test runs.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket hub_port{io};

    NodeFolder() {
        for (const auto& d : {home, state, search_path, engine_dir, install / "engines"}) {
            fs::create_directories(d);
        }
        hub_port.open(boost::asio::ip::tcp::v4());
        hub_port.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }

    // Runs the node from `install`, so that its own path (the kernel's, which
    // a symbolic link would not change) leads to the engines beside it.
    void install_node() {
        const fs::path copy = install / "velnor-node";
        std::error_code ec;
        fs::create_hard_link(bin_dir() / "velnor-node", copy, ec);
        if (ec) {  // another file system: the (large) program is copied
            fs::copy_file(bin_dir() / "velnor-node", copy);
        }
        node = copy;
    }

    // Stand-in engines named as the real ones, every run of llama-server
    // recorded; with their pin list when `pinned`.
    void put_engines(const fs::path& folder, bool with_rpc, bool pinned,
                     const Settings& llama_settings) const {
        const fs::path llama = folder / "llama-server";
        fs::copy_file(bin_dir() / "fake-llama-server", llama);
        Settings s = llama_settings;
        s["FAKE_RECORD"] = record.string();
        EngineFolder::control(llama, s);
        std::string sums = sha256_hex_of(llama) + "  llama-server\n";
        if (with_rpc) {
            const fs::path rpc = folder / "rpc-server";
            fs::copy_file(bin_dir() / "fake-rpc-server", rpc);
            sums += sha256_hex_of(rpc) + "  rpc-server\n";
        }
        if (pinned) {
            write_text(folder / "SHA256SUMS", sums);
        }
    }

    void put_nvidia_smi(const Settings& settings) const {
        const fs::path smi = search_path / "nvidia-smi";
        fs::copy_file(bin_dir() / "fake-nvidia-smi", smi);
        EngineFolder::control(smi, settings);
    }

    ChildOptions options() const {
        ChildOptions o;
        o.cwd = dir.path;
        o.env = {
            {"HOME", home.string()},
            {"PATH", search_path.string()},
            {"VELNOR_CONFIG", std::nullopt},
            {"VELNOR_HUB", "http://127.0.0.1:" + std::to_string(hub_port.local_endpoint().port())},
            {"VELNOR_STATE_DIR", std::nullopt},
            {"VELNOR_WALLET", std::nullopt},
            {"VELNOR_LOG", std::nullopt},
            {"VELNOR_RESTARTED", std::nullopt},
            {"VELNOR_CATALOG", std::nullopt},
            {"NO_COLOR", "1"}};
        // Limits, not waits: a loaded machine running sanitizer builds in
        // parallel can take several seconds to start a node.
        o.timeout = 60s;
        return o;
    }

    std::vector<std::string> args(bool with_engine_dir) const {
        std::vector<std::string> a{"pool", "--state-dir", state.string(), "--api-port",
                                   std::to_string(velnor::testing::free_port())};
        if (with_engine_dir) {
            a.insert(a.end(), {"--engine-dir", engine_dir.string()});
        }
        return a;
    }
};

// Starts the node, waits until start-up is over and it runs its session
// loop, and stops it with SIGINT.
ChildResult start_and_stop(const NodeFolder& folder, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    Child node(folder.node, args, options);
    const bool running = node.wait_for_output(kSessionEnded, 45s);
    EXPECT_TRUE(running) << "the node did not reach its session loop";
    if (running) {
        EXPECT_TRUE(node.wait_signal_caught(SIGINT, 10s));
        node.signal(SIGINT);
    }
    return node.wait();
}

// ---- Engines, machine probe and device ----------------------------------------

enum class Place {
    nowhere,
    engine_dir,   // the folder given with --engine-dir
    search_path,  // a folder of PATH
    beside_node,  // the `engines` folder beside the node's executable
};

struct StartCase {
    const char* name;
    Place engines = Place::engine_dir;
    bool with_engine_dir = true;  // --engine-dir given (even when empty)
    bool with_rpc = true;
    bool pinned = true;                      // SHA256SUMS beside the engines
    bool shipped = false;                    // VERSION beside the node's engines
    std::string tamper{};                    // program changed after it was pinned
    Settings engine{};                       // the stand-in llama-server's settings
    std::optional<Settings> smi{};           // a stand-in nvidia-smi on PATH
    std::string accelerator{};               // expected, debug form
    std::string device{};                    // expected
    std::optional<std::string> missing{};    // error of "Engine binaries missing"
    bool no_device = false;                  // "The engine lists no device" logged
    std::vector<std::string> also_logged{};  // further lines (parts of)
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

// Running the device probe leaves the stand-in's record; it exists exactly
// when engines were found.
bool engine_runs(const StartCase& c) {
    return !c.missing;
}

const StartCase kStartCases[] = {
    {.name = "EngineGpuMakesACudaMachineWithoutNvidiaSmi",
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "UnpinnedFolderAndTheFirstGpuTheEngineLists",
     .pinned = false,
     .engine = {{"FAKE_DEVICES",
                 "Available devices:\\n  CPU: c (64000 MiB, 1 MiB free)\\n"
                 "  CUDA1: B (12288 MiB, 1 MiB free)\\n  CUDA0: A (24576 MiB, 1 MiB free)\\n"}},
     .accelerator = "Cuda { vram_bytes: 12884901888 }",
     .device = "CUDA1"},
    {.name = "DeviceListOnStandardErrorAndAFailedExit",
     .engine = {{"FAKE_DEVICES_STREAM", "stderr"}, {"FAKE_EXIT_CODE", "3"}},
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "EnginesFromTheSearchPathBesideAnEmptyEngineFolder",
     .engines = Place::search_path,
     .pinned = false,
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "NvidiaSmiWinsOverTheEngine",
     .smi = kSmi24576,
     .accelerator = kCuda24576,
     .device = "CUDA0"},
    {.name = "FailingNvidiaSmiLeavesTheEngineGpu",
     .smi = Settings{{"FAKE_SMI_EXIT", "9"}},
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "NvidiaSmiWithoutANumberLeavesTheEngineGpu",
     .smi = Settings{{"FAKE_SMI_MEMORY", "24576 MiB"}},
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "NoEnginesNoGpu",
     .engines = Place::nowhere,
     .accelerator = "None",
     .device = "none",
     .missing = "llama-server not found (set node.pool.engine_dir)"},
    {.name = "NoEnginesWithNvidiaSmi",
     .engines = Place::nowhere,
     .smi = kSmi24576,
     .accelerator = kCuda24576,
     .device = "none",
     .missing = "llama-server not found (set node.pool.engine_dir)"},
    {.name = "NoRpcServer",
     .with_rpc = false,
     .pinned = false,
     .accelerator = "None",
     .device = "none",
     .missing = "ggml-rpc-server not found; build llama.cpp with -DGGML_RPC=ON"},
    {.name = "EngineListsOnlyTheCpu",
     .engine = kCpuOnly,
     .accelerator = "None",
     .device = "none",
     .no_device = true},
    {.name = "EngineListsNothingAndFails",
     .engine = {{"FAKE_DEVICES", ""}, {"FAKE_EXIT_CODE", "1"}},
     .accelerator = "None",
     .device = "none",
     .no_device = true},
    {.name = "EngineListsNoGpuButNvidiaSmiHasOne",
     .engine = kCpuOnly,
     .smi = kSmi24576,
     .accelerator = kCuda24576,
     .device = "none",
     .no_device = true},
    {.name = "TamperedLlamaServerIsNeverRun",
     .tamper = "llama-server",
     .accelerator = "None",
     .device = "none",
     .missing = "llama-server does not match the build this app shipped; reinstall the app",
     .also_logged = {"WARN velnor_node::pool::engine: Engine does not match its pin; refusing to "
                     "run it engine=llama-server\n"}},
    {.name = "TamperedRpcServer",
     .tamper = "rpc-server",
     .accelerator = "None",
     .device = "none",
     .missing = "rpc-server does not match the build this app shipped; reinstall the app",
     .also_logged = {"WARN velnor_node::pool::engine: Engine does not match its pin; refusing to "
                     "run it engine=rpc-server\n"}},
    {.name = "ShippedEnginesBesideTheNode",
     .engines = Place::beside_node,
     .with_engine_dir = false,
     .shipped = true,
     .accelerator = kCuda8192,
     .device = "CUDA0"},
    {.name = "ShippedEnginesNeedTheirPins",
     .engines = Place::beside_node,
     .with_engine_dir = false,
     .pinned = false,
     .shipped = true,
     .accelerator = "None",
     .device = "none",
     .missing = "SHA256SUMS missing beside the engines; reinstall the app"},
    {.name = "ShippedModeNeverSearchesThePath",
     .engines = Place::search_path,
     .with_engine_dir = false,
     .pinned = false,
     .shipped = true,
     .accelerator = "None",
     .device = "none",
     .missing = "llama-server not found (set node.pool.engine_dir)"},
    {.name = "UnshippedEnginesBesideTheNodeRunUnpinned",
     .engines = Place::beside_node,
     .with_engine_dir = false,
     .pinned = false,
     .accelerator = kCuda8192,
     .device = "CUDA0"},
};

class PoolStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(PoolStart, EnginesMachineAndDevice) {
    const StartCase& c = GetParam();
    NodeFolder folder;
    if (c.engines == Place::beside_node || c.shipped) {
        folder.install_node();
    }
    if (c.shipped) {
        write_text(folder.install / "engines" / "VERSION", "b5000\n");
    }
    std::optional<fs::path> engines;
    switch (c.engines) {
        case Place::nowhere:
            break;
        case Place::engine_dir:
            engines = folder.engine_dir;
            break;
        case Place::search_path:
            engines = folder.search_path;
            break;
        case Place::beside_node:
            engines = folder.install / "engines";
            break;
    }
    if (engines) {
        folder.put_engines(*engines, c.with_rpc, c.pinned, c.engine);
    }
    if (!c.tamper.empty()) {
        ASSERT_TRUE(engines);
        const fs::path program = *engines / c.tamper;
        write_text(program, read_text(program) + "tampered");
    }
    if (c.smi) {
        folder.put_nvidia_smi(*c.smi);
    }

    const ChildResult r = start_and_stop(folder, folder.args(c.with_engine_dir), folder.options());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(count(r.out, kStarting), 1u) << r.out;

    EXPECT_EQ(starting_field(r.out, "accelerator", "device"), c.accelerator) << r.out;
    EXPECT_EQ(starting_field(r.out, "device", "ram_gib"), c.device) << r.out;
    EXPECT_NE(r.out.find(" transport=Relay\n"), std::string::npos) << r.out;

    const std::size_t start_at = r.out.find(kStarting);
    if (c.missing) {
        const std::string line = kMissing + *c.missing + "\n";
        EXPECT_EQ(count(r.out, line), 1u) << line << "\n" << r.out;
        EXPECT_LT(r.out.find(line), start_at);
    } else {
        EXPECT_EQ(count(r.out, "Engine binaries missing"), 0u) << r.out;
    }
    if (c.no_device) {
        ASSERT_TRUE(engines);
        const std::string line = kNoDevice + (*engines / "llama-server").string() + "\n";
        EXPECT_EQ(count(r.out, line), 1u) << line << "\n" << r.out;
        EXPECT_LT(r.out.find(line), start_at);
    } else {
        EXPECT_EQ(count(r.out, "The engine lists no device"), 0u) << r.out;
    }
    for (const auto& line : c.also_logged) {
        EXPECT_EQ(count(r.out, line), 1u) << line << "\n" << r.out;
    }

    // The device probe runs the engine exactly once, with "--list-devices"
    // alone; an engine that was not accepted never runs.
    const auto record = velnor::testing::read_record(folder.record, 0ms);
    if (engine_runs(c)) {
        ASSERT_TRUE(record) << "the engine was not run";
        EXPECT_EQ(record->args, std::vector<std::string>{"--list-devices"});
    } else {
        EXPECT_FALSE(record) << "a refused or missing engine was run";
    }
}

INSTANTIATE_TEST_SUITE_P(pool_start, PoolStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- VELNOR_CATALOG --------------------------------------------------------

std::string model_text(const std::string& id) {
    return "[[model]]\nid = \"" + id +
           "\"\nname = \"Model\"\nrank = 1\nlicense = \"MIT\"\nparams_total_b = 1\n"
           "params_active_b = 0.5\ncontext = 4096\nparallel = 1\noverhead_pct = 10\n\n"
           "[[model.files]]\nname = \"m.gguf\"\nbytes = 10\nsha256 = \"" +
           std::string(64, 'a') + "\"\n";
}

// `[a.a.a]` with 30,000 parts: a 60 KB table header.
std::string deep_header() {
    std::string out = "[a";
    for (int i = 1; i < 30000; ++i) {
        out += ".a";
    }
    return out + "]\n";
}

struct CatalogCase {
    const char* name;
    std::string value;   // VELNOR_CATALOG; "{dir}" stands for the run's folder
    std::string file{};  // written into the run's folder with `content`
    std::string content{};
    // After "VELNOR_CATALOG {value}: " in the error that ends the run; none
    // when the node runs.
    std::optional<std::string> error{};
    // The error is a TOML syntax error in the reader's own words.
    bool reader_words = false;
};

void PrintTo(const CatalogCase& c, std::ostream* os) {
    *os << c.name;
}

const CatalogCase kCatalogCases[] = {
    {.name = "MissingFile",
     .value = "{dir}/missing.toml",
     .error = "No such file or directory (os error 2)"},
    {.name = "MissingFileFromTheCurrentFolder",
     .value = "missing.toml",
     .error = "No such file or directory (os error 2)"},
    {.name = "Folder", .value = "{dir}", .error = "Is a directory (os error 21)"},
    {.name = "RefusedEntry",
     .value = "{dir}/refused.toml",
     .file = "refused.toml",
     .content = model_text("a b"),
     .error = "catalog entry `a b`: id must be non-empty [A-Za-z0-9._-]"},
    {.name = "NotUtf8",
     .value = "{dir}/binary.toml",
     .file = "binary.toml",
     .content = "id = \"\xff\"\n",
     .error = "stream did not contain valid UTF-8"},
    {.name = "TomlSyntax",
     .value = "{dir}/broken.toml",
     .file = "broken.toml",
     .content = "[[model]\n",
     .reader_words = true},
    // One table header of 30,000 parts: 60 KB that used to overflow the stack.
    {.name = "NestedTooDeep",
     .value = "{dir}/deep.toml",
     .file = "deep.toml",
     .content = deep_header(),
     .error = "catalog parse error: tables and arrays nested deeper than 128 levels at line 1 "
              "column 258"},
    {.name = "EmptyMeansBuiltIn", .value = ""},
    {.name = "GoodFile",
     .value = "{dir}/good.toml",
     .file = "good.toml",
     .content = model_text("mine")},
    {.name = "GoodFileFromTheCurrentFolder",
     .value = "good.toml",
     .file = "good.toml",
     .content = model_text("mine")},
};

class PoolStartCatalog : public ::testing::TestWithParam<CatalogCase> {};

TEST_P(PoolStartCatalog, ReadOnceAtStart) {
    const CatalogCase& c = GetParam();
    NodeFolder folder;
    std::string value = c.value;
    if (const auto at = value.find("{dir}"); at != std::string::npos) {
        value.replace(at, 5, folder.dir.path.string());
    }
    if (!c.file.empty()) {
        write_text(folder.dir.path / c.file, c.content);
    }
    auto o = folder.options();
    o.env["VELNOR_CATALOG"] = value;

    if (!c.error && !c.reader_words) {
        const ChildResult r = start_and_stop(folder, folder.args(true), o);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        return;
    }
    // The run ends by itself, right after its start line.
    o.timeout = 30s;
    const ChildResult r = velnor::testing::run_child(folder.node, folder.args(true), o);
    ASSERT_FALSE(r.timed_out) << r.out;
    const std::string prefix = "VELNOR_CATALOG " + value + ": ";
    std::string error = prefix + c.error.value_or("");
    if (c.reader_words) {
        // The TOML reader's wording is its own; the node prints the loader's
        // text, which names the fault first.
        error = velnor::protocol::load_catalog(value).error();
        EXPECT_TRUE(error.starts_with(prefix + "catalog parse error: ")) << error;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, quoted_error(error));
    // Read after the start line, before any session.
    EXPECT_EQ(count(r.out, kStarting), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Pool session ended"), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(pool_start, PoolStartCatalog, ::testing::ValuesIn(kCatalogCases),
                         [](const ::testing::TestParamInfo<CatalogCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
