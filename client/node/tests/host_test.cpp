/*
 * Checks how a node finds out about its machine: the devices an engine lists, the card nvidia-smi
 * reports, and the memory and system facts sent along. The first tests feed text and values
 * straight to the parsing and selection functions. The later ones run the probes against fake
 * executables, set up per case through named settings to print, fail or hang. Those probes are
 * coroutines, so run_async() drives each one to its result.
 */
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "pool/host/host.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::protocol::Accelerator;
using velnor::protocol::Machine;
using velnor::testing::bin_dir;
using velnor::testing::EngineFolder;
using velnor::testing::run_async;
using velnor::testing::TempDir;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
using Settings = std::map<std::string, std::string>;

// Sizes in the tables are in MiB while devices hold bytes: dev("CUDA0", 8192) has 8589934592.
EngineDevice dev(const char* name, std::uint64_t mib) {
    return EngineDevice{name, mib * kMiB};
}

// A fake nvidia-smi in a folder of its own, with its settings beside it.
struct FakeNvidiaSmi {
    // Must stay above `path`, whose initializer reads it; members are initialized in the order of
    // declaration.
    TempDir dir;
    fs::path path = dir.path / "nvidia-smi";
    explicit FakeNvidiaSmi(const Settings& settings) {
        fs::copy_file(bin_dir() / "fake-nvidia-smi", path);
        EngineFolder::control(path, settings);
    }
    // Changes just the path and the time limit. The default of 10 s leaves room for a slow start
    // of the process; the hanging test passes a short one.
    ProbeTools tools(std::chrono::milliseconds limit = 10s) const {
        ProbeTools t;
        t.nvidia_smi = path;
        t.nvidia_smi_limit = limit;
        return t;
    }
};

}  // namespace

// The size wanted is the total, the first number in the parentheses: 8192 in the first case, not
// the 7800 free. Leading blanks, padding before the number and a trailing carriage return are
// accepted. A CPU line parses like the others, since leaving CPUs out is the job of
// first_gpu_device().
TEST(DeviceLines, OnlyNamedDevicesWithASize) {
    const struct {
        const char* line;
        std::optional<EngineDevice> device;
    } cases[] = {
        {"  CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)", dev("CUDA0", 8192)},
        {"Vulkan1: AMD Radeon (   16368 MiB, 16000 MiB free)\r", dev("Vulkan1", 16368)},
        {"CPU: AMD Ryzen 9 (64000 MiB, 60000 MiB free)", dev("CPU", 64000)},
        {"Available devices:", std::nullopt},
        {"CUDA 0: NVIDIA (8192 MiB, 1 MiB free)", std::nullopt},  // blank in the name
        {"CUDA0: NVIDIA (8192MiB, 1 MiB free)", std::nullopt},    // size glued to its unit
        {"CUDA0: NVIDIA without a size", std::nullopt},
        {"CUDA0:NVIDIA (8192 MiB)", std::nullopt},  // no ": "
        {": NVIDIA (8192 MiB)", std::nullopt},
        {"CUDA0: NVIDIA (-5 MiB)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_device_line(c.line), c.device) << c.line;
    }
}

// In the second case "cpu1" is passed over despite its lower case, "BLAS" for its name and "CUDA1"
// for its size of 0. "Blas" is then chosen, which pins down that this name is matched with its
// exact case.
TEST(DeviceLines, FirstGpuSkipsCpusBlasAndEmptyDevices) {
    using List = std::vector<EngineDevice>;
    const struct {
        List devices;
        std::optional<EngineDevice> gpu;
    } cases[] = {
        {{dev("CPU", 64000), dev("CUDA0", 8192)}, dev("CUDA0", 8192)},
        {{dev("cpu1", 100), dev("BLAS", 100), dev("CUDA1", 0), dev("Blas", 10)}, dev("Blas", 10)},
        {{dev("CPU", 1)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_gpu_device(c.devices), c.gpu);
    }
}

TEST(DeviceLines, NonEmptyLines) {
    // Five pieces with three survivors: "a" loses its carriage return, the empty and the
    // blank-only line are dropped, " b " keeps its blanks, and "last" counts without a line end.
    // The result holds views, so the text is a named string that outlives the comparison.
    const std::string text = "a\r\n\n  \r\n b \nlast";
    EXPECT_EQ(collect_nonempty_lines(text), (std::vector<std::string_view>{"a", " b ", "last"}));
    EXPECT_TRUE(collect_nonempty_lines("").empty());
}

TEST(DeviceNames, ExplicitThenByAccelerator) {
    // The card has 8 MiB, unlike the 8192 MiB the engine reports below, so a wrongly replaced
    // accelerator would show in the comparison.
    const Machine cuda{1, Accelerator{Accelerator::Cuda{8 * kMiB}}};
    const Machine unified{1, Accelerator{Accelerator::AppleUnified{}}};
    const Machine none{1, Accelerator{Accelerator::None{}}};
    // An explicit name wins even on a machine without an accelerator.
    EXPECT_EQ(accelerator_device_name("Vulkan0", none), "Vulkan0");
    EXPECT_EQ(accelerator_device_name(std::nullopt, cuda), "CUDA0");
    EXPECT_EQ(accelerator_device_name(std::nullopt, unified), "MTL0");
    EXPECT_EQ(accelerator_device_name(std::nullopt, none), std::nullopt);

    // A GPU the engine lists but nvidia-smi did not report becomes the
    // machine's accelerator; one nvidia-smi reported stays.
    EXPECT_EQ(with_engine_device(none, dev("CUDA0", 8192)).accelerator,
              (Accelerator{Accelerator::Cuda{8192 * kMiB}}));
    EXPECT_EQ(with_engine_device(cuda, dev("CUDA0", 8192)), cuda);
    EXPECT_EQ(with_engine_device(none, std::nullopt), none);
    // Unified memory also counts as an accelerator already found, so the engine's device does not
    // replace it.
    EXPECT_EQ(with_engine_device(unified, dev("CUDA0", 8192)), unified);
}

// The list is accepted from stderr as well as from the default output, and also when the engine
// exits with 1, provided device lines were printed. A heading with no devices below it gives an
// empty list, not an error.
TEST(EngineDevices, ReadFromTheStandInEngine) {
    const struct {
        std::map<std::string, std::string> settings;
        std::vector<EngineDevice> devices;
    } cases[] = {
        {{}, {dev("CUDA0", 8192)}},
        {{{"FAKE_DEVICES_STREAM", "stderr"}}, {dev("CUDA0", 8192)}},
        {{{"FAKE_DEVICES",
           "Available devices:\\n  CPU: x (100 MiB)\\n  CUDA0: A (24576 MiB, 1 "
           "MiB free)\\n  CUDA1: B (8192 MiB, 1 MiB free)\\n"},
          {"FAKE_EXIT_CODE", "1"}},
         {dev("CPU", 100), dev("CUDA0", 24576), dev("CUDA1", 8192)}},
        {{{"FAKE_DEVICES", "Available devices:\\n"}}, {}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the settings of one from reaching the next.
        EngineFolder folder;
        EngineFolder::control(folder.llama_server, c.settings);
        const auto engines = folder.resolve();
        EXPECT_EQ(run_async(probe_engine_devices(engines.llama_server)), c.devices);
    }
}

TEST(EngineDevices, HangingOrTamperedEngineGivesNoDevices) {
    EngineFolder folder;
    EngineFolder::control(folder.llama_server, {{"FAKE_DEVICES_SLEEP_MS", "20000"}});
    // Resolved once and used again at the end, so that the second probe holds a pin older than the
    // replaced file.
    auto engines = folder.resolve();
    ProbeTools tools;
    tools.list_devices_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_async(probe_engine_devices(engines.llama_server, tools)).empty());
    // The fake sleeps 20 s and the limit is 300 ms. A bound of 5 s tolerates a busy machine but
    // still fails if the probe waits for the process to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Replaced after its pin was taken: not run at all.
    const fs::path record = folder.dir.path / "record.txt";
    // Removed first because copy_file() reports an error when the target exists.
    fs::remove(folder.llama_server);
    fs::copy_file(bin_dir() / "fake-llama-server", folder.llama_server);
    // The extra byte makes the content differ from a plain copy of the fake.
    velnor::testing::write_text(folder.llama_server,
                                velnor::testing::read_text(folder.llama_server) + "x");
    EngineFolder::control(folder.llama_server, {{"FAKE_RECORD", record.string()}});
    EXPECT_TRUE(run_async(probe_engine_devices(engines.llama_server)).empty());
    // An empty list could also come from an engine that ran and printed nothing; the missing
    // record file shows that it was not started.
    EXPECT_FALSE(fs::exists(record));
}

// Only the first line counts, and its number is in MiB: 24576 * 1048576 = 25769803776 bytes.
// Surrounding blanks and a plus sign are accepted. A minus sign, a lone plus, a unit after the
// number, empty output or a failing exit code mean no GPU.
TEST(MachineProbe, FirstCardOfNvidiaSmi) {
    const struct {
        std::map<std::string, std::string> settings;
        Accelerator accelerator;
    } cases[] = {
        {{{"FAKE_SMI_MEMORY", "24576\\n8192"}}, Accelerator{Accelerator::Cuda{25769803776}}},
        {{{"FAKE_SMI_MEMORY", "  +12288  "}}, Accelerator{Accelerator::Cuda{12884901888}}},
        {{{"FAKE_SMI_MEMORY", "-12288"}}, Accelerator{Accelerator::None{}}},
        {{{"FAKE_SMI_MEMORY", "+"}}, Accelerator{Accelerator::None{}}},
        {{{"FAKE_SMI_MEMORY", "12288 MiB"}}, Accelerator{Accelerator::None{}}},
        {{{"FAKE_SMI_MEMORY", ""}}, Accelerator{Accelerator::None{}}},
        {{{"FAKE_SMI_EXIT", "9"}}, Accelerator{Accelerator::None{}}},
    };
    for (const auto& c : cases) {
        FakeNvidiaSmi smi(c.settings);
        const Machine m = run_async(probe_machine(smi.tools()));
        // The message shows the first setting's value, so each case needs at least one setting.
        EXPECT_EQ(m.accelerator, c.accelerator) << c.settings.begin()->second;
        // The memory size must be found whatever became of the GPU query.
        EXPECT_GT(m.total_ram_bytes, 0u);
    }
}

TEST(MachineProbe, MissingOrHangingNvidiaSmiMeansNoGpu) {
    TempDir empty;
    ProbeTools missing;
    // The folder exists but is empty, so the path names a program that cannot be started.
    missing.nvidia_smi = empty.path / "nvidia-smi";
    EXPECT_EQ(run_async(probe_machine(missing)).accelerator, Accelerator{Accelerator::None{}});

    FakeNvidiaSmi hanging(Settings{{"FAKE_SMI_SLEEP_MS", "20000"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_async(probe_machine(hanging.tools(300ms))).accelerator,
              Accelerator{Accelerator::None{}});
    // Far above the 300 ms limit and far below the 20 s sleep, so it separates a probe that gave
    // up from one that waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GT(available_ram_bytes(), 0u);
}

// The name is the first line with its blanks trimmed, so the second card is left out. Disk and
// memory figures are handed in by the caller and must come back unchanged.
TEST(HardwareProbe, CapsForTheHello) {
    FakeNvidiaSmi smi(Settings{{"FAKE_SMI_NAME", "  NVIDIA GeForce RTX 4070\\nNVIDIA T4"}});
    const auto caps = run_async(probe_hardware(123, 456, smi.tools()));
    EXPECT_EQ(caps.gpu, "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(caps.disk_free_bytes, 123u);
    EXPECT_EQ(caps.free_ram_bytes, 456u);
    EXPECT_EQ(caps.share_only_head, std::nullopt);
    // These depend on the machine running the test, so only their presence is checked.
    EXPECT_TRUE(caps.os_version);
    EXPECT_TRUE(caps.cpu_cores);

    // Control bytes and blanks in place of a name must leave `gpu` unset rather than pass through.
    FakeNvidiaSmi noise(Settings{{"FAKE_SMI_NAME", "\x01\x02 \\t"}});
    EXPECT_EQ(run_async(probe_hardware(std::nullopt, std::nullopt, noise.tools())).gpu,
              std::nullopt);
    // A failing nvidia-smi costs just the GPU name; the probe still returns its result.
    FakeNvidiaSmi failing(Settings{{"FAKE_SMI_EXIT", "1"}});
    EXPECT_EQ(run_async(probe_hardware(std::nullopt, std::nullopt, failing.tools())).gpu,
              std::nullopt);
}
