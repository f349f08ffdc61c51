/*
 * Gathers the app's fixed names and the build's update settings into one AppContext, then derives
 * the update address from it. The address is filled in on demand, so the context keeps the
 * unfilled template.
 */
#include "core/app_context.hpp"

#include "core/desktop.hpp"
#include "core/menu_model.hpp"

namespace velnor::tray {

namespace {

// Searching resumes after the inserted text, so a replacement is not scanned again. from must not
// be empty: it would match at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
}

}  // namespace

AppContext app_context(std::string_view version, std::string_view update_endpoint,
                       std::string_view update_pubkey) {
    return AppContext{
        .product_name = std::string(kProductName),
        .main_program = "velnor",
        .version = std::string(version),
        .identifier = std::string(kIdentifier),
        .description = "Menu bar and system tray app for the Velnor LLM pool",
        .package_name = "velnor-tray",
        .node_program = "velnor-node",
        .update_endpoint = std::string(update_endpoint),
        .update_pubkey = std::string(update_pubkey),
    };
}

// For example, a template ending in "{{target}}/{{arch}}" ends in "linux/x86_64".
std::string update_address(const AppContext& context) {
    std::string address = context.update_endpoint;
    replace_all(address, "{{target}}", "linux");
    replace_all(address, "{{arch}}", "x86_64");
    return address;
}

}  // namespace velnor::tray
