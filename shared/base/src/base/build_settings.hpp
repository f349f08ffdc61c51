// Values fixed when the program is built (see cmake/BuildSettings.cmake).
#pragma once

#include <string_view>

namespace velnor::build {

std::string_view version_text();       // "0.1.38+a9988f8": version, plus sign, short commit
std::string_view default_hub_url();    // an https address of the pool's hub
std::string_view default_relay_url();  // the relay server of direct links
std::string_view hub_order_key();      // 64 hex digits, or "unset"
std::string_view release_key();        // 64 hex digits, or "unset"
std::string_view release_mirror();     // scheme, mirror host and "/downloads/"

}  // namespace velnor::build
