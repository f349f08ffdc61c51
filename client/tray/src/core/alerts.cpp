/*
 * Decides from a status document which single alert is due, and debounces it so that a passing
 * problem does not flicker in the menu. alert_candidate looks at one reading and keeps nothing;
 * its result goes to update_alert, whose memory is the caller's AlertState. The alert shown there
 * then feeds the tooltip and the icon. The order of checks in alert_candidate is the priority, as
 * the first match wins.
 */
#include "core/alerts.hpp"

#include <algorithm>
#include <limits>

#include "core/formats.hpp"
#include "core/menu_model.hpp"
#include "core/reading.hpp"

namespace velnor::tray {

namespace {

// Starts every alert text; tooltip_for strips the same constant again.
constexpr std::string_view kWarning = "\u26a0 ";

std::optional<Alert> disk_short_alert(const json::Value* status) {
    const json::Value* short_ = read_object(status, {"disk_short"});
    // Stands down when over_link is true; a missing flag does not silence the alert.
    if (short_ == nullptr || read_flag(short_, {"over_link"}) == true)
        return std::nullopt;
    const std::uint64_t needs = read_count(short_, {"needs_free_bytes"}).value_or(0);
    std::uint64_t missing = needs;
    // The counts are unsigned, so the comparison keeps the subtraction from wrapping. Needing 5 GB
    // with 3 GB free leaves 2 GB missing; without a free count, the whole need is reported.
    if (const auto free = read_count(short_, {"free_bytes"}))
        missing = needs > *free ? needs - *free : 0;
    std::string volume = read_text(short_, {"volume"}).value_or("");
    if (volume.empty())
        volume = "this disk";
    // Raised to at least 1 GB, so a shortage of 200 MB does not ask for a rounded-down zero.
    return Alert{AlertKind::DiskSpace,
                 std::string(kWarning) + "Not enough disk for the model: free " +
                     gb_whole(std::max<std::uint64_t>(missing, 1'000'000'000ULL)) + " more on " +
                     volume};
}

// The static null gives elements without an id something that outlives the call to refer to.
const json::Value& id_of(const json::Value& element) {
    static const json::Value null_id;
    const json::Value* id = element.find("id");
    return id != nullptr ? *id : null_id;
}

// Alerts when the disk share is too small for even the smallest needed model. With a limit of 10
// GB, needs of 12 and 20 GB alert; needs of 8 and 20 GB do not. A limit equal to the smallest is
// enough.
std::optional<Alert> disk_limit_alert(const json::Value* status) {
    const auto limit = read_count(status, {"disk", "limit_bytes"});
    const json::Value* needs = read_array(status, {"disk", "needs"});
    if (!limit || needs == nullptr)
        return std::nullopt;
    std::optional<std::uint64_t> smallest;
    for (const json::Value& need : needs->as_array()) {
        // Needs without a readable size are skipped; if none has one, there is no alert.
        if (const auto bytes = read_count(&need, {"bytes"}))
            smallest =
                std::min(smallest.value_or(std::numeric_limits<std::uint64_t>::max()), *bytes);
    }
    if (!smallest || *limit >= *smallest)
        return std::nullopt;
    // A needed model already complete on disk means the share was enough for it.
    if (const json::Value* models = read_array(status, {"disk", "models"})) {
        for (const json::Value& model : models->as_array()) {
            // Only an explicit partial = false counts as complete; a missing flag does not.
            if (!model.is_object() || read_flag(&model, {"partial"}) != false)
                continue;
            for (const json::Value& need : needs->as_array()) {
                if (id_of(need) == id_of(model))
                    return std::nullopt;
            }
        }
    }
    return Alert{AlertKind::DiskSpace, std::string(kWarning) + "Disk for models (" +
                                           gb_whole(*limit) + ") is below the smallest model (" +
                                           gb_whole(*smallest) + "): raise it"};
}

}  // namespace

std::optional<Alert> alert_candidate(const json::Value* status, bool node_failure) {
    if (status == nullptr) {
        if (node_failure)
            return Alert{AlertKind::NodeFailure,
                         std::string(kWarning) + "The node did not start. Click to open the log"};
        return std::nullopt;
    }
    if (read_text(status, {"engine", "state", "state"}) == "failed")
        return Alert{AlertKind::NodeFailure,
                     std::string(kWarning) + "The engine failed. Click to open the node log"};
    if (auto alert = disk_short_alert(status))
        return alert;
    if (auto alert = disk_limit_alert(status))
        return alert;
    const json::Value* pool = read_at(status, {"pool"});
    // Being out of the pool is a problem only while lending; a missing pool and a null one count
    // alike.
    if (read_flag(status, {"lending"}) == true && (pool == nullptr || pool->is_null()))
        return Alert{
            AlertKind::HubUnreachable,
            std::string(kWarning) + "Cannot reach the pool. Check the internet connection"};
    return std::nullopt;
}

// Call once per reading, since count counts calls. An alert A seen at readings 1, 2 and 3 is shown
// at the third. If B then replaces it, A stays shown until B's third reading, but a single reading
// without a candidate clears it at once.
AlertChange update_alert(AlertState& state, const std::optional<Alert>& candidate) {
    if (!candidate) {
        if (!state.pending) {
            ++state.count;
        } else {
            state.pending.reset();
            state.count = 1;
        }
        if (state.shown) {
            state.shown.reset();
            return AlertChange{AlertChangeKind::clear, {}, false};
        }
        return {};
    }
    // Equality covers the text as well as the kind, so a changed figure in the message starts the
    // count again.
    if (state.pending != candidate) {
        state.pending = candidate;
        state.count = 1;
        return {};
    }
    ++state.count;
    // An alert that is already shown causes no further change.
    if (state.count < 3 || state.shown == candidate)
        return {};
    // Must be taken before shown is overwritten: false means the menu item exists and just gets
    // new content.
    const bool insert = !state.shown.has_value();
    state.shown = candidate;
    return AlertChange{AlertChangeKind::show, *candidate, insert};
}

std::string tooltip_for(const std::optional<Alert>& shown) {
    if (!shown)
        return std::string(kProductName);
    std::string_view text = shown->text;
    while (text.starts_with(kWarning))
        text.remove_prefix(kWarning.size());
    return std::string(kProductName) + ": " + std::string(text);
}

// An alert wins over lending, and any text under "paused" counts as paused.
std::uint8_t choose_icon(bool alert_shown, const json::Value* status) {
    if (alert_shown)
        return 2;
    if (status != nullptr && read_flag(status, {"lending"}) == true &&
        !read_text(status, {"paused"}))
        return 1;
    return 0;
}

}  // namespace velnor::tray
