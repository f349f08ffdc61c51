// The owner's lending choices: whether the node lends, how much of the
// accelerator and of the RAM, when lending pauses, and how much of the disk
// the model store may fill. They outlive restarts in pool_settings.json in the
// state folder; a running node holds one shared copy on a watch channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "protocol/json.hpp"
#include "protocol/machine.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

// Members in the order of the file. Values are kept as stored: loading
// clamps nothing, every user bounds what it reads (the lending budget clamps
// `memory_fraction`, ram_budget_bytes bounds `ram_fraction`, the model store
// caps `disk_pct` at 90).
struct Settings {
    bool lending = false;
    float memory_fraction = 0.5f;
    bool pause_on_battery = true;
    bool pause_on_low_power = false;
    float ram_fraction = 0.5f;
    std::uint8_t disk_pct = 0;  // 0: no percentage cap

    bool operator==(const Settings&) const = default;
};

// `lending` and `memory_fraction` are required; the other four take the
// values above when missing. The record is named "struct Settings" in faults.
json::ReadStatus from_json(const json::Value& v, Settings& out, json::ReadContext& ctx);

// The content of pool_settings.json: one JSON object, nothing but white space
// after it.
Result<Settings, json::Error> read_settings(std::string_view text);

// The file form: pretty-printed with a two-space indent, members in record
// order, no line end after the closing brace; floats in their shortest f32
// form, a float that is not finite as null (which read_settings refuses, so
// such a file falls back to the defaults).
std::string settings_to_json(const Settings& settings);

// The record used when there is no usable file: lending and memory share from
// the pool configuration (the share clamped), battery pause on, low-power
// pause off, half the RAM share, no disk percentage cap.
Settings default_settings(const config::NodePoolConfig& pool);

std::filesystem::path settings_path(const std::filesystem::path& state_dir);

// pool_settings.json of the state folder, or `defaults` when the file is
// missing, unreadable or invalid. Logs exactly one event (target
// velnor_node::pool::state). A bad file is left as it is until the next save.
Settings load_settings(const std::filesystem::path& state_dir, const Settings& defaults);

// Replaces pool_settings.json atomically through pool_settings.tmp.
Status<platform::IoError> save_settings(const std::filesystem::path& state_dir,
                                        const Settings& settings);

// Lets the command line's lending choice and the resolved pool configuration's
// pause choices override the loaded record. True when the caller must save:
// anything changed, or a lending choice came on the command line while no
// settings file exists yet (`first_start`), where the defaults already
// follow the flag and the choice would otherwise be lost at the next start.
bool apply_cli_lending(Settings& settings, const config::NodePoolConfig& pool, bool first_start);

// The bounds a settings change applies.
float clamp_ram_fraction(float ram_fraction);        // (0, 0.9]; 0 for <= 0 and NaN
std::uint8_t clamp_disk_pct(std::uint8_t disk_pct);  // at most 90

// The RAM this node lends beside its GPU right now: nothing unless lending is
// on, not paused, and the accelerator is CUDA; otherwise the RAM share of the
// smaller of the total RAM and the RAM that was free when pool mode started,
// kept 8 GiB below that figure, less a 512 MiB margin, and nothing when that
// leaves under 2 GiB.
//
// What it reads of the running node comes as plain arguments, so the rule
// stays a pure function: `paused` is whether the pause rule names a reason
// now, `start_free_ram` the available memory measured once when pool mode
// started. The settings are one snapshot, so `lending` and `ram_fraction`
// always come from the same record.
std::uint64_t ram_budget_bytes(const Settings& settings, bool paused,
                               const protocol::Machine& machine, std::uint64_t start_free_ram);
// The same rule for a RAM share alone, whether or not the node lends: what
// the setting would lend.
std::uint64_t ram_share_bytes(float ram_fraction, const protocol::Machine& machine,
                              std::uint64_t start_free_ram);

// The members a settings change may carry; absent ones keep their values.
// The local API's /control/settings body maps onto this record.
struct SettingsChange {
    std::optional<bool> lending = std::nullopt;
    std::optional<float> memory_fraction = std::nullopt;
    std::optional<bool> pause_on_battery = std::nullopt;
    std::optional<bool> pause_on_low_power = std::nullopt;
    std::optional<float> ram_fraction = std::nullopt;
    std::optional<std::uint8_t> disk_pct = std::nullopt;
};

// Members by exact name (others skipped, a repeated one refused), or an
// array of all six in this order; any number for a fraction (an f32, beyond
// its range an infinity), 0 to 255 for `disk_pct`, null for absent. Named
// "struct SettingsChange" in faults.
json::ReadStatus from_json(const json::Value& v, SettingsChange& out, json::ReadContext& ctx);

// Sets the disk percentage cap of the running node's model store.
using DiskPctLimitSetter = std::function<void(std::uint8_t)>;

// The running node's one copy of the settings: published on a watch channel
// that the hub session and the budgets read, changed only through
// apply_settings_change.
class SharedSettings {
  public:
    // `sender` carries the start-up record already; `set_disk_pct_limit` may
    // be empty while there is no model store.
    SharedSettings(runtime::WatchSender<Settings> sender, std::filesystem::path state_dir,
                   DiskPctLimitSetter set_disk_pct_limit = {});

    Settings current() const { return sender_.borrow(); }
    runtime::WatchReceiver<Settings> subscribe() const { return sender_.subscribe(); }

  private:
    friend Result<Settings, platform::IoError> apply_settings_change(SharedSettings& shared,
                                                                     const SettingsChange& change);

    runtime::WatchSender<Settings> sender_;
    std::filesystem::path state_dir_;
    DiskPctLimitSetter set_disk_pct_limit_;
    std::mutex change_mutex_;
};

// Applies the given members (bounded as clamp_* and clamp_memory_fraction
// do) to the current record, saves it, sets the disk cap when `disk_pct` was
// given, publishes it (waking every receiver, also when nothing changed) and
// returns it.
//
// One lock covers the read, the save and the publish, so two changes at the
// same time cannot start from the same old record and lose one another, and
// the file always holds what was published last. When the save fails nothing
// of the change takes effect (the disk cap included) and the error is
// returned.
//
// It writes and flushes a file while holding the lock: call it from the
// blocking pool, never from an event thread.
Result<Settings, platform::IoError> apply_settings_change(SharedSettings& shared,
                                                          const SettingsChange& change);

}  // namespace velnor::node::pool
