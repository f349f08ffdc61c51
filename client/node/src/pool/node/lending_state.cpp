/*
 * Turns the current settings, the memory-pressure flag and the power state into a pause reason and
 * into memory budgets. pause_reason_with feeds the live signals to pause_reason_for, and the
 * activity and budget functions build on it, except lending_budget_bytes, which ignores pauses.
 * Nothing is cached here, so an answer can be outdated as soon as a signal changes.
 */
#include "pool/node/lending_state.hpp"

#include "pool/node/context.hpp"
#include "protocol/lending.hpp"

namespace velnor::node::pool {

std::optional<std::string_view> pause_reason_for(const Settings& settings, bool memory_pressure,
                                                 const PowerState& power) {
    if (!settings.lending) {
        return std::nullopt;
    }
    if (memory_pressure) {
        return kPausedMemoryPressure;
    }
    if (settings.pause_on_battery && power.on_battery) {
        return kPausedOnBattery;
    }
    if (settings.pause_on_low_power && power.low_power) {
        return kPausedLowPower;
    }
    return std::nullopt;
}

namespace {

// One reading of the three signals, so that every rule below judges the
// same moment.
std::optional<std::string_view> pause_reason_with(const PoolContext& ctx, const Settings& s) {
    // Tested before the borrows, so neither signal is read while lending is off.
    if (!s.lending) {
        return std::nullopt;
    }
    return pause_reason_for(s, ctx.memory_pressure.borrow(), ctx.power.borrow());
}

}  // namespace

std::optional<std::string_view> pause_reason(const PoolContext& ctx) {
    return pause_reason_with(ctx, ctx.settings.current());
}

bool lending_active(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    return s.lending && !pause_reason_with(ctx, s);
}

std::uint64_t lending_budget_bytes(const PoolContext& ctx) {
    return protocol::budget_for_fraction(ctx.machine, ctx.settings.current().memory_fraction);
}

std::uint64_t effective_budget_bytes(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    // Both tests are needed: with lending off there is no pause reason, so an empty reason alone
    // does not mean the node lends.
    if (!s.lending || pause_reason_with(ctx, s)) {
        return 0;
    }
    return protocol::budget_for_fraction(ctx.machine, s.memory_fraction);
}

std::uint64_t ram_budget_bytes(const PoolContext& ctx) {
    const Settings s = ctx.settings.current();
    // False also when lending is off; the overload called below tests s.lending itself and gives 0
    // then.
    const bool paused = pause_reason_with(ctx, s).has_value();
    return ram_budget_bytes(s, paused, ctx.machine, ctx.start_free_ram);
}

}  // namespace velnor::node::pool
