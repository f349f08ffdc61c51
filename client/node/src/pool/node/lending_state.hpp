// The lending decisions of a running node: whether it lends now, why not,
// and how much memory it offers. Each reads the settings, power and memory
// signals once, so that every rule judges the same moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pool/host/power.hpp"
#include "pool/node/settings.hpp"

namespace velnor::node::pool {

struct PoolContext;

inline constexpr std::string_view kPausedMemoryPressure = "memory_pressure";
inline constexpr std::string_view kPausedOnBattery = "on_battery";
inline constexpr std::string_view kPausedLowPower = "low_power";

// Why lending is paused: nothing while lending is off; else memory pressure
// before battery before low power, each battery rule only when its setting
// asks for it.
std::optional<std::string_view> pause_reason_for(const Settings& settings, bool memory_pressure,
                                                 const PowerState& power);
std::optional<std::string_view> pause_reason(const PoolContext& ctx);

// The `lending` setting is on and nothing pauses it.
bool lending_active(const PoolContext& ctx);
// The accelerator budget at the `memory_fraction` setting, whether or not
// the node lends or is paused.
std::uint64_t lending_budget_bytes(const PoolContext& ctx);
// The same, but 0 while lending is off or paused.
std::uint64_t effective_budget_bytes(const PoolContext& ctx);
// The RAM lent beside the GPU now (see the rule in settings.hpp), from one
// snapshot of the settings.
std::uint64_t ram_budget_bytes(const PoolContext& ctx);

}  // namespace velnor::node::pool
