/*
 * Collects what is known about the host's hardware from system calls and from the text of two
 * external programs. The nvidia-smi queries of probe_machine and probe_hardware share one runner,
 * while probe_engine_devices runs the engine itself and passes its text to the line parsers. The
 * remaining functions are plain steps over those results: first_gpu_device picks from the parsed
 * list, with_engine_device merges a pick into a Machine, and accelerator_device_name derives a
 * name from a Machine. No state is kept between calls, and failures turn into zeros, empty
 * optionals or empty lists.
 */
#include "pool/host/host.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// ASCII whitespace spelled out, so the answer does not depend on the locale and bytes above 127,
// which may be negative as char, can be passed in.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Standard output of a successful run of the tool, or nothing.
asio::awaitable<std::optional<std::string>> tool_output(std::filesystem::path program,
                                                        std::vector<std::string> args,
                                                        std::chrono::steady_clock::duration limit) {
    runtime::ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto run = co_await runtime::run_captured(std::move(options), limit);
    // A run that gave no result and one that exited with a failure are treated alike, so text
    // printed by a failing tool never reaches the parsers.
    if (!run || !run->status.success()) {
        co_return std::nullopt;
    }
    co_return std::move(run->out);
}

// Looks at the first line only: "A\nB\n" gives "A", and "\nB" gives nothing because a blank first
// line is not skipped. The result is a copy, so callers may pass a temporary.
std::optional<std::string> first_line_trimmed(std::string_view text) {
    const std::size_t nl = text.find('\n');
    // Without a line feed nl is npos, and substr then takes the whole text.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    line = text::trim(line);
    if (line.empty()) {
        return std::nullopt;
    }
    return std::string(line);
}

}  // namespace

asio::awaitable<protocol::Machine> probe_machine(ProbeTools tools) {
    protocol::Machine machine;
    machine.total_ram_bytes = sysinfo::total_memory_bytes().value_or(0);
    std::vector<std::string> query{std::string(protocol::kNvidiaSmiQuery),
                                   std::string(protocol::kNvidiaSmiFormat)};
    auto out = co_await tool_output(tools.nvidia_smi, std::move(query), tools.nvidia_smi_limit);
    // Declared outside the branch because the parser below receives a view into this string, which
    // must still exist at that call.
    std::optional<std::string> text;
    if (out) {
        text = text::utf8_lossy(*out);
    }
    machine.accelerator = protocol::accelerator_from_nvidia_smi(
        text ? std::optional<std::string_view>(*text) : std::nullopt);
    co_return machine;
}

std::uint64_t available_ram_bytes() {
    return sysinfo::available_memory_bytes().value_or(0);
}

asio::awaitable<std::vector<EngineDevice>> probe_engine_devices(engine::EngineProgram llama_server,
                                                                ProbeTools tools) {
    // The check comes before the launch and goes through run_blocking. The lambda holds its own
    // copy of the program, so the job does not refer to this coroutine's frame.
    if (llama_server.pin) {
        auto check = [llama_server] { return engine::check_engine_pin(llama_server); };
        auto pinned = co_await runtime::run_blocking(check);
        if (!pinned) {
            co_return std::vector<EngineDevice>{};
        }
    }
    runtime::ProcessOptions options;
    options.program = llama_server.path;
    options.args = {"--list-devices"};
    auto run = co_await runtime::run_captured(std::move(options), tools.list_devices_limit);
    // Unlike tool_output, the exit status is not looked at here: whatever text a finished run
    // printed is parsed, and lines that do not look like devices drop out there.
    if (!run) {
        co_return std::vector<EngineDevice>{};
    }
    co_return parse_engine_devices(text::utf8_lossy(run->out) + text::utf8_lossy(run->err));
}

// The returned views point into the caller's text, which must outlive them; no characters are
// copied.
std::vector<std::string_view> collect_nonempty_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!text::trim(line).empty()) {
            lines.push_back(line);
        }
        // The last line has no line feed. Going on would compute npos + 1, which wraps to 0,
        // removes nothing and would repeat the same line forever.
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The name is what precedes the first ": ", and the memory is the number right after the first
// "(". "CUDA0: Card (8192 MiB, 7800 MiB free)" gives "CUDA0" and 8192 * 1048576 = 8589934592
// bytes; the free figure is ignored. A heading such as "Available devices:" has no ": " once
// trimmed and is rejected.
std::optional<EngineDevice> parse_device_line(std::string_view line) {
    line = text::trim(line);
    const std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = line.substr(0, sep);
    // A device name is a single word. This drops other output that happens to contain ": ", for
    // instance "load time: 5 (ms)", whose name part has a blank in it.
    if (name.empty() || text::trim(name).size() != name.size() ||
        std::any_of(name.begin(), name.end(), is_blank)) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(sep + 2);
    const std::size_t paren = rest.find('(');
    if (paren == std::string_view::npos) {
        return std::nullopt;
    }
    rest = text::trim(rest.substr(paren + 1));
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) {
        ++end;
    }
    auto mib = text::parse_u64(rest.substr(0, end));
    // Checked before multiplying: the largest count that fits is 17592186044415, and one more
    // would wrap around to 0 bytes. A missing number or one that does not parse ends here too.
    if (!mib || *mib > UINT64_MAX / kMiB) {
        return std::nullopt;
    }
    return EngineDevice{std::string(name), *mib * kMiB};
}

std::vector<EngineDevice> parse_engine_devices(std::string_view text) {
    std::vector<EngineDevice> devices;
    for (std::string_view line : collect_nonempty_lines(text)) {
        if (auto d = parse_device_line(line)) {
            devices.push_back(std::move(*d));
        }
    }
    return devices;
}

// Takes the list by value so the chosen entry can be moved out. List order decides between several
// GPUs, and an empty list gives nothing.
std::optional<EngineDevice> first_gpu_device(std::vector<EngineDevice> devices) {
    for (EngineDevice& d : devices) {
        const std::string upper = [&] {
            std::string u = d.name;
            for (char& c : u) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            return u;
        }();
        // The CPU test is a prefix test on the upper-cased name, so "cpu" and "CPU0" are both
        // skipped; "BLAS" must match exactly.
        if (d.memory_bytes != 0 && upper.rfind("CPU", 0) != 0 && d.name != "BLAS") {
            return std::move(d);
        }
    }
    return std::nullopt;
}

protocol::Machine with_engine_device(protocol::Machine machine,
                                     const std::optional<EngineDevice>& device) {
    // Fills a gap only: an accelerator that is already set keeps its kind and its memory figure,
    // even when the engine lists a different amount.
    if (device && std::holds_alternative<protocol::Accelerator::None>(machine.accelerator.value)) {
        machine.accelerator.value = protocol::Accelerator::Cuda{device->memory_bytes};
    }
    return machine;
}

// An explicit name wins even on a machine without an accelerator; the machine is consulted only
// when there is none.
std::optional<std::string> accelerator_device_name(std::optional<std::string> explicit_name,
                                                   const protocol::Machine& machine) {
    if (explicit_name) {
        return explicit_name;
    }
    return std::visit(
        [](const auto& kind) -> std::optional<std::string> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, protocol::Accelerator::Cuda>) {
                return "CUDA0";
            } else if constexpr (std::is_same_v<K, protocol::Accelerator::AppleUnified>) {
                return "MTL0";
            } else {
                return std::nullopt;
            }
        },
        machine.accelerator.value);
}

asio::awaitable<protocol::NodeCaps> probe_hardware(std::optional<std::uint64_t> disk_free_bytes,
                                                   std::optional<std::uint64_t> free_ram_bytes,
                                                   ProbeTools tools) {
    protocol::NodeCaps caps;
    // The three system reads are bundled in one struct so that a single blocking job brings them
    // all back.
    auto facts = [] {
        struct Facts {
            std::optional<std::string> cpu;
            std::optional<std::uint32_t> cores;
            std::optional<std::string> os;
        };
        return Facts{sysinfo::cpu_brand(), sysinfo::physical_core_count(),
                     sysinfo::os_long_version()};
    };
    auto read = co_await runtime::run_blocking(facts);
    if (read.cpu) {
        std::string cpu(text::trim(*read.cpu));
        // A brand that is blank after trimming leaves the field unset instead of reporting an
        // empty text.
        if (!cpu.empty()) {
            caps.cpu = std::move(cpu);
        }
    }
    std::vector<std::string> query{"--query-gpu=name", "--format=csv,noheader"};
    auto out = co_await tool_output(tools.nvidia_smi, std::move(query), tools.nvidia_smi_limit);
    if (out) {
        caps.gpu = first_line_trimmed(text::utf8_lossy(*out));
    }
    caps.cpu_cores = read.cores;
    caps.os_version = read.os;
    caps.disk_free_bytes = disk_free_bytes;
    caps.free_ram_bytes = free_ram_bytes;
    // Cleaning comes last so that it covers each text set above; a text field added later has to
    // be filled before this call.
    co_return protocol::clean_hardware_texts(std::move(caps));
}

}  // namespace velnor::node::pool
