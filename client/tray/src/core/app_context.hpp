// What the tray app knows about itself: identity, package information and
// the self-updater's two settings. Read-only, made once at start-up.
#pragma once

#include <string>
#include <string_view>

namespace velnor::tray {

struct AppContext {
    std::string product_name;  // "Loomvale LLM"
    std::string main_program;  // "velnor"
    std::string version;       // "0.1.38"
    std::string identifier;    // "com.loomvale.velnor": names the per-app folders
    std::string description;
    std::string package_name;  // "velnor-tray"
    // The node program, installed beside the tray program.
    std::string node_program;  // "velnor-node"
    // The self-updater's address template ("{{target}}" and "{{arch}}" to
    // fill) and its minisign public key, both settings of the build.
    std::string update_endpoint;
    std::string update_pubkey;
};

// `version` must be a semantic version (major.minor.patch); the build checks it.
AppContext app_context(std::string_view version, std::string_view update_endpoint,
                       std::string_view update_pubkey);

// The update address for this machine: {{target}} "linux", {{arch}} "x86_64".
std::string update_address(const AppContext& context);

}  // namespace velnor::tray
