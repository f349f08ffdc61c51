/*
 * Turns one status document, or its absence, into the texts, switches and check marks of the tray
 * menu. render_status fills a fresh record: the alert and disk parts come first because they are
 * wanted with or without a document, then a null document returns early with the start-up texts.
 * Otherwise the helpers pick one line each by testing conditions in order and returning at the
 * first match. Nothing is kept between calls, and missing JSON members become defaults or unset
 * optionals rather than errors.
 */
#include "core/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/formats.hpp"
#include "core/reading.hpp"

namespace velnor::tray {

namespace {

std::string status_line(const json::Value* status, bool lending,
                        const std::optional<std::string>& paused) {
    // Not lending wins over a pause reason, which wins over the engine state, so a machine that is
    // off never reads as paused.
    if (!lending)
        return "Not lending";
    if (paused == "on_battery")
        return "Paused: on battery";
    if (paused == "low_power")
        return "Paused: Low Power Mode";
    if (paused == "memory_pressure")
        return "Paused: protecting this machine's memory";
    // A missing budget counts as 0 bytes, so the line is still complete.
    const std::string budget = gb_whole(read_count(status, {"budget_bytes"}).value_or(0));
    const auto engine = read_text(status, {"engine", "state", "state"});
    if (engine == "ready")
        return "Lending " + budget + " to the pool";
    if (engine == "failed")
        return "Engine failed, see the node log";
    if (engine == "starting")
        return "Loading the model";
    if (engine == "downloading") {
        const std::uint64_t done =
            read_count(status, {"engine", "state", "done_bytes"}).value_or(0);
        // A missing or zero total becomes 1, because the division below must not divide by zero.
        std::uint64_t total = read_count(status, {"engine", "state", "total_bytes"}).value_or(1);
        if (total == 0)
            total = 1;
        // Wide enough that done x 100 cannot wrap.
        const unsigned __int128 pct = static_cast<unsigned __int128>(done) * 100 / total;
        // With a tiny total and a huge count the quotient can exceed 64 bits, so it is capped
        // before the narrowing cast. In the usual case 750 of 1000 bytes gives 75000 / 1000 = 75.
        const std::uint64_t shown = pct > std::numeric_limits<std::uint64_t>::max()
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(pct);
        return "Downloading the model, " + std::to_string(shown) + "%";
    }
    // Reached for a missing engine state as well as for one not named above.
    return "Offering " + budget + ", waiting for the pool";
}

std::string pool_line(const json::Value* status) {
    const json::Value* pool = read_object(status, {"pool"});
    const auto state = read_text(pool, {"state"});
    // The null test must stay first, since the object is dereferenced right after it.
    if (pool == nullptr || pool->as_object().empty() || !state)
        return "Pool: hub unreachable";
    auto name = read_text(pool, {"model_name"});
    if (!name)
        name = read_text(pool, {"model_id"});
    const std::uint64_t n = read_count(pool, {"nodes_lending"}).value_or(0);
    // Serving without a name or an id falls through to the lines below. A count of 1 gives "1
    // node", while 0 and 2 give "nodes".
    if (state == "serving" && name)
        return "Pool: " + *name + " on " + std::to_string(n) + " node" + (n == 1 ? "" : "s");
    if (state == "forming")
        return "Pool: loading a model";
    // From here the presence of the `waiting` object decides, whatever the state text says.
    if (const json::Value* waiting = read_object(pool, {"waiting"}))
        return "Pool: waiting for machines, " +
               gb_whole(read_count(waiting, {"lent_bytes"}).value_or(0)) + " of " +
               gb_whole(read_count(waiting, {"footprint_bytes"}).value_or(0)) + " lent";
    return "Pool: idle, " + gb_whole(read_count(pool, {"lent_bytes"}).value_or(0)) + " offered";
}

std::optional<std::uint8_t> memory_share(const json::Value* status) {
    const auto fraction = read_number(status, {"memory_fraction"});
    if (!fraction)
        return std::nullopt;
    // round() takes halves away from zero; NaN cannot come from JSON.
    const double pct = std::round(*fraction * 100.0);
    // Clamping comes before the cast because converting a double outside 0 to 255 to this type is
    // undefined. A fraction of 0.5 gives 50, and 3.0 gives 300, held at 255.
    return static_cast<std::uint8_t>(std::clamp(pct, 0.0, 255.0));
}

}  // namespace

Rendering render_status(const json::Value* status, bool node_failure) {
    Rendering r;
    r.has_status = status != nullptr;
    r.alert_candidate = alert_candidate(status, node_failure);
    r.disk = render_disk(status);
    const std::string product(kProductName);
    // The power item, the shares and both pause switches stay disabled here, because there is no
    // setting to change yet.
    if (status == nullptr) {
        r.header = product + ": starting";
        r.status_line = node_failure ? "The node did not start, see the log" : "Starting the node";
        r.pool_line = "Pool: connecting";
        r.power_text = "Turn On";
        // The fields are enabled, then checked: battery pausing is shown ticked but cannot be
        // clicked.
        r.pause_battery = {false, true};
        r.pause_low_power = {false, false};
        return r;
    }
    r.lending = read_flag(status, {"lending"}).value_or(false);
    const auto paused = read_text(status, {"paused"});
    // Off is tested first, so a pause reason shows in the header only while lending.
    r.header = product + (!r.lending ? ": Off" : paused ? ": Paused" : ": On");
    r.status_line = status_line(status, r.lending, paused);
    r.pool_line = pool_line(status);
    r.power_enabled = true;
    r.power_text = r.lending ? "Turn Off" : "Turn On";
    const bool on_battery = read_flag(status, {"pause_on_battery"}).value_or(false);
    r.pause_battery = {true, on_battery};
    // A document without the low-power setting takes the battery setting for it, so the two
    // switches then agree.
    r.pause_low_power = {true, read_flag(status, {"pause_on_low_power"}).value_or(on_battery)};
    r.memory_share = memory_share(status);
    // An unset share equals no preset, and neither does a value between presets, so no entry is
    // ticked in those cases.
    for (std::size_t i = 0; i < kSharePercents.size(); ++i)
        r.shares[i] = {true, r.memory_share == kSharePercents[i]};
    // The comparison is case-sensitive, and another scheme leaves the field unset, so the menu
    // action keeps its earlier address.
    if (auto url = read_text(status, {"dashboard"});
        url && (url->starts_with("https://") || url->starts_with("http://")))
        r.dashboard_url = std::move(url);
    r.models_dir = read_text(status, {"disk", "models_dir"});
    return r;
}

DiskRendering render_disk(const json::Value* status) {
    DiskRendering d;
    const json::Value* disk = read_object(status, {"disk"});
    const auto limit = read_count(disk, {"limit_bytes"});
    const auto free = read_count(disk, {"free_bytes"});
    if (disk != nullptr) {
        // A model without a byte count adds 0 instead of spoiling the sum.
        std::uint64_t used = 0;
        if (const json::Value* models = read_array(disk, {"models"})) {
            for (const json::Value& model : models->as_array())
                used += read_count(&model, {"bytes"}).value_or(0);
        }
        std::string text = "Disk: " + gb_disk(used) + " in models";
        if (limit)
            text += " of " + gb_disk(*limit);
        if (free)
            text += ", " + gb_disk(*free) + " free";
        d.item_text = std::move(text);
    }

    const auto total = read_count(disk, {"total_bytes"});
    const auto chosen = read_count(status, {"disk_pct"});
    // The choices are built even without a document, so the submenu has its entries from the
    // start, only disabled.
    for (std::uint8_t p : disk_percents()) {
        DiskChoice c;
        c.percent = p;
        c.enabled = status != nullptr;
        // The amount divides before it multiplies, so for percents up to 100 it cannot exceed the
        // total or wrap. A total of 1,000,000,000,050 bytes at 20% gives 10,000,000,000 x 20 =
        // 200,000,000,000.
        if (p == 0)
            c.text = disk_choice_text(0);
        else if (status != nullptr && total)
            c.text = std::to_string(p) + "% \u00b7 " + gb_whole(p * (*total / 100));
        else
            c.text = std::to_string(p) + "%";
        c.checked = chosen == p;
        d.choices.push_back(std::move(c));
    }

    if (status != nullptr) {
        std::vector<std::string> lines;
        // The free-space line goes in first, so a long list of needs cannot push it out.
        if (free) {
            std::string line = "Free now: " + gb_whole(*free);
            if (const auto margin = read_count(disk, {"margin_bytes"}))
                line += " \u00b7 the system keeps " + gb_whole(*margin);
            lines.push_back(std::move(line));
        }
        if (const json::Value* needs = read_array(disk, {"needs"})) {
            for (const json::Value& need : needs->as_array()) {
                const auto bytes = read_count(&need, {"bytes"});
                if (!bytes)
                    continue;
                // The cross needs a known limit below the size: limit 40 and need 50 fail, 50 and
                // 50 pass. Without a limit the tick is shown.
                const char* mark = limit && *limit < *bytes ? "\u2717" : "\u2713";
                lines.push_back(std::string(mark) + " " +
                                read_text(&need, {"name"}).value_or("model") + ": " +
                                gb_whole(*bytes));
            }
        }
        // The array has a fixed length: surplus lines are dropped, and unused places are empty
        // strings that replace older text.
        std::array<std::string, kDiskInfoLines> shown;
        for (std::size_t i = 0; i < shown.size() && i < lines.size(); ++i)
            shown[i] = lines[i];
        d.info_lines = std::move(shown);
    }
    return d;
}

}  // namespace velnor::tray
