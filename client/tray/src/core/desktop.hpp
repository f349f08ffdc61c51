// The app's place on a Linux desktop: its per-app folders (named from the
// identifier, after the XDG base directories), its start-at-login entry (an
// XDG autostart file), and what the opener may open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::tray {

namespace fs = std::filesystem;

inline constexpr std::string_view kIdentifier = "com.loomvale.velnor";

// The environment the folders are named from, read once at start-up.
struct DesktopEnv {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> xdg_config_home;
};

struct AppDirs {
    std::optional<fs::path> data;       // the first-run markers
    std::optional<fs::path> logs;       // node.log
    std::optional<fs::path> autostart;  // the start-at-login entry
};

// $XDG_DATA_HOME/<identifier>, $XDG_STATE_HOME/<identifier>/logs and
// $XDG_CONFIG_HOME/autostart/velnor.desktop, each base defaulting under the
// home folder as the XDG rules say (a relative value is ignored).
AppDirs app_dirs(const DesktopEnv& env);

// The autostart entry that starts `program` at login. A path with a control
// character cannot be written into the entry.
Result<std::string, std::string> autostart_entry(const fs::path& program);

// Start at login: registered when the entry exists.
bool autostart_registered(const fs::path& entry);
Status<std::string> autostart_register(const fs::path& entry, const fs::path& program);
Status<std::string> autostart_unregister(const fs::path& entry);

// An http or https address with a host, by the URI grammar: the only
// addresses the opener is given. The address comes from whatever answers on
// the node's port, so nothing else (a file, a program, another scheme) passes.
bool is_web_address(std::string_view url);

// An absolute path naming a folder that exists: the only local thing the
// opener is given from the node's answer.
bool is_existing_folder(std::string_view path);

}  // namespace velnor::tray
