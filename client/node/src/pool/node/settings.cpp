/*
 * Reads, writes, bounds and changes the lending settings, and computes the RAM budget from them.
 * At start-up a record comes from load_settings, with default_settings as the usual fallback, and
 * apply_cli_lending may then override parts of it. From then on the record lives in
 * SharedSettings, where apply_settings_change copies it, edits the copy, saves it and only then
 * publishes it. The RAM rule keeps no state: ram_budget_bytes adds the lending and pause tests to
 * ram_share_bytes.
 */
#include "pool/node/settings.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.hpp"
#include "protocol/lending.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr const char* kStateTarget = "velnor_node::pool::state";
constexpr const char* kPoolTarget = "velnor_node::pool";
constexpr const char* kSettingsFile = "pool_settings.json";

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// RAM the machine keeps for itself before anything is lent.
constexpr std::uint64_t kRamKeepBytes = 8 * kGiB;
// Margin taken off every RAM budget.
constexpr std::uint64_t kRamMarginBytes = 512 * kMiB;
// A smaller RAM budget is not worth a worker's share.
constexpr std::uint64_t kRamMinBudgetBytes = 2 * kGiB;
constexpr std::uint8_t kMaxDiskPct = 90;
constexpr float kMaxRamFraction = 0.9f;

}  // namespace

json::ReadStatus from_json(const json::Value& v, Settings& out, json::ReadContext& ctx) {
    // Resets the record first, so a missing optional member gets the struct's initial value and
    // not what the caller had in it. Those values also differ in source from the defaults given to
    // load_settings, which replace a whole record and never fill single gaps.
    out = Settings{};
    return json::ObjectReader(v, ctx, "struct Settings")
        .required("lending", out.lending)
        .required("memory_fraction", out.memory_fraction)
        .defaulted("pause_on_battery", out.pause_on_battery)
        .defaulted("pause_on_low_power", out.pause_on_low_power)
        .defaulted("ram_fraction", out.ram_fraction)
        .defaulted("disk_pct", out.disk_pct)
        .finish();
}

Result<Settings, json::Error> read_settings(std::string_view text) {
    return json::read<Settings>(text);
}

std::string settings_to_json(const Settings& settings) {
    json::Writer w(json::Style::pretty);
    w.begin_object();
    // The keys must match those from_json reads; a key renamed on one side only loses the saved
    // value at the next load.
    w.member("lending", settings.lending);
    w.member("memory_fraction", settings.memory_fraction);
    w.member("pause_on_battery", settings.pause_on_battery);
    w.member("pause_on_low_power", settings.pause_on_low_power);
    w.member("ram_fraction", settings.ram_fraction);
    w.member("disk_pct", settings.disk_pct);
    w.end_object();
    return w.take();
}

Settings default_settings(const config::NodePoolConfig& pool) {
    Settings s;
    s.lending = pool.lend;
    s.memory_fraction = protocol::clamp_memory_fraction(pool.memory_fraction);
    s.pause_on_battery = true;
    s.pause_on_low_power = false;
    s.ram_fraction = 0.5f;
    s.disk_pct = 0;
    return s;
}

fs::path settings_path(const fs::path& state_dir) {
    return state_dir / kSettingsFile;
}

Settings load_settings(const fs::path& state_dir, const Settings& defaults) {
    const fs::path path = settings_path(state_dir);
    const std::string shown = path.string();
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // A missing file is normal before the first save, so it is logged as information; any
        // other read error is a warning, though both end in the defaults.
        if (bytes.error().kind == platform::IoErrorKind::NotFound) {
            LOG_INFO(kStateTarget, "No saved settings yet; using the defaults",
                     log::kv("path", shown));
        } else {
            LOG_WARN(kStateTarget, "Cannot read the saved settings; using the defaults",
                     log::kv("path", shown), log::kv("error", platform::display(bytes.error())));
        }
        return defaults;
    }
    auto settings = read_settings(*bytes);
    if (!settings) {
        LOG_WARN(kStateTarget, "Saved settings are not valid; using the defaults",
                 log::kv("path", shown), log::kv("error", settings.error().text()));
        return defaults;
    }
    LOG_INFO(kStateTarget, "Settings loaded", log::kv("path", shown),
             log::kv("lending", settings->lending),
             log::kv("memory_fraction", json::format_f32(settings->memory_fraction)));
    return *settings;
}

Status<IoError> save_settings(const fs::path& state_dir, const Settings& settings) {
    return platform::replace_file_atomic(settings_path(state_dir), settings_to_json(settings));
}

bool apply_cli_lending(Settings& settings, const config::NodePoolConfig& pool, bool first_start) {
    bool changed = false;
    // On a first start the flag counts as a change even when it equals the record: with
    // lend_override false and lending already false, the result is still true, so the caller
    // writes the file.
    if (pool.lend_override && (first_start || *pool.lend_override != settings.lending)) {
        settings.lending = *pool.lend_override;
        LOG_INFO(kPoolTarget, "Lending set on the command line; saved",
                 log::kv("lending", settings.lending));
        changed = true;
    }
    // The pause choices have no first-start case: a value equal to the record reports no change
    // and alone causes no save.
    if (pool.pause_on_battery && *pool.pause_on_battery != settings.pause_on_battery) {
        settings.pause_on_battery = *pool.pause_on_battery;
        changed = true;
    }
    if (pool.pause_on_low_power && *pool.pause_on_low_power != settings.pause_on_low_power) {
        settings.pause_on_low_power = *pool.pause_on_low_power;
        changed = true;
    }
    return changed;
}

// Examples: 0.5 stays 0.5, 1.0 and positive infinity give 0.9, and -1 gives 0.
float clamp_ram_fraction(float ram_fraction) {
    // Written as "greater than 0, then below 0.9" so that NaN fails the first
    // test and gives 0.
    if (!(ram_fraction > 0.0f))
        return 0.0f;
    return ram_fraction < kMaxRamFraction ? ram_fraction : kMaxRamFraction;
}

std::uint8_t clamp_disk_pct(std::uint8_t disk_pct) {
    // 95 becomes 90, while 0 passes through and keeps its meaning of no percentage cap.
    return std::min(disk_pct, kMaxDiskPct);
}

std::uint64_t ram_budget_bytes(const Settings& settings, bool paused,
                               const protocol::Machine& machine, std::uint64_t start_free_ram) {
    if (!settings.lending || paused)
        return 0;
    return ram_share_bytes(settings.ram_fraction, machine, start_free_ram);
}

// Example: 64 GiB in total, 40 GiB free at start and a share of 0.5 give m = 40 GiB, v = 20 GiB
// and c = 32 GiB; the smaller is 20 GiB, and the margin leaves 19.5 GiB. With only 10 GiB free, v
// is 5 GiB but c is 2 GiB, so 1.5 GiB would remain, which is under the minimum, and the result is
// 0.
std::uint64_t ram_share_bytes(float ram_fraction, const protocol::Machine& machine,
                              std::uint64_t start_free_ram) {
    if (!std::holds_alternative<protocol::Accelerator::Cuda>(machine.accelerator.value))
        return 0;
    const std::uint64_t m = std::min(machine.total_ram_bytes, start_free_ram);
    const double f = clamp_ram_fraction(ram_fraction);
    // Multiplied in double because a float holds 24 significant bits and would round large byte
    // counts coarsely.
    const std::uint64_t v =
        protocol::detail::saturating_u64(static_cast<double>(m) * static_cast<double>(f));
    // These are unsigned values, so the test before each subtraction matters: with m at 6 GiB, a
    // plain m - 8 GiB would wrap to a huge budget.
    const std::uint64_t c = m > kRamKeepBytes ? m - kRamKeepBytes : 0;
    const std::uint64_t smaller = std::min(v, c);
    const std::uint64_t r = smaller > kRamMarginBytes ? smaller - kRamMarginBytes : 0;
    return r >= kRamMinBudgetBytes ? r : 0;
}

// Nothing is bounded while reading; apply_settings_change clamps the fractions and the percentage
// when it merges them.
json::ReadStatus from_json(const json::Value& v, SettingsChange& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct SettingsChange")
        .accept_array_form()
        .optional("lending", out.lending)
        .optional("memory_fraction", out.memory_fraction)
        .optional("pause_on_battery", out.pause_on_battery)
        .optional("pause_on_low_power", out.pause_on_low_power)
        .optional("ram_fraction", out.ram_fraction)
        .optional("disk_pct", out.disk_pct)
        .finish();
}

// Constructing neither publishes a record nor calls the disk cap setter; the setter runs only for
// a saved change that carries disk_pct.
SharedSettings::SharedSettings(runtime::WatchSender<Settings> sender, fs::path state_dir,
                               DiskPctLimitSetter set_disk_pct_limit)
    : sender_(std::move(sender)),
      state_dir_(std::move(state_dir)),
      set_disk_pct_limit_(std::move(set_disk_pct_limit)) {}

Result<Settings, IoError> apply_settings_change(SharedSettings& shared,
                                                const SettingsChange& change) {
    std::lock_guard lock(shared.change_mutex_);
    // Works on a copy, so receivers keep seeing the old record until send. Only members present in
    // the change are clamped: an out-of-range memory_fraction loaded from the file is written back
    // unchanged when, say, only lending is altered.
    Settings next = shared.sender_.borrow();
    if (change.disk_pct)
        next.disk_pct = clamp_disk_pct(*change.disk_pct);
    if (change.lending)
        next.lending = *change.lending;
    if (change.pause_on_battery)
        next.pause_on_battery = *change.pause_on_battery;
    if (change.pause_on_low_power)
        next.pause_on_low_power = *change.pause_on_low_power;
    if (change.memory_fraction)
        next.memory_fraction = protocol::clamp_memory_fraction(*change.memory_fraction);
    if (change.ram_fraction)
        next.ram_fraction = clamp_ram_fraction(*change.ram_fraction);

    if (auto saved = save_settings(shared.state_dir_, next); !saved)
        return Err(std::move(saved).error());
    // The cap follows the file: a change that could not be saved must not
    // leave the store running under a limit the node no longer reports.
    if (change.disk_pct && shared.set_disk_pct_limit_)
        shared.set_disk_pct_limit_(next.disk_pct);
    shared.sender_.send(next);
    return next;
}

}  // namespace velnor::node::pool
