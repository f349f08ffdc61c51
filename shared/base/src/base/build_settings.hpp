// Values fixed when the program is built (see cmake/BuildSettings.cmake).
#pragma once

#include <span>
#include <string_view>

namespace velnor::build {

std::string_view version_text();       // "0.1.38+a9988f8": version, plus sign, short commit
std::string_view default_hub_url();    // an https address of the pool's hub
std::string_view default_relay_url();  // the relay server of direct links
std::string_view hub_order_key();      // 64 hex digits, or "unset"
std::string_view release_key();        // 64 hex digits, or "unset"
std::string_view release_mirror();     // scheme, mirror host and "/downloads/"
// The domain of the hosted coordinator service (coordinator mode).
std::string_view hosted_coordinator_domain();
// True only in test builds: the tests may then move the release mirror and
// shorten the mark-good tick through the environment.
bool test_hooks();

// Sources of the built-in model catalog's files: scheme and host, no final slash.
std::string_view model_mirror();    // the operator's model mirror
std::string_view model_storage();   // the same bucket at its object-storage provider
std::string_view model_hub();       // the upstream public model hub
std::string_view model_registry();  // the upstream model registry
// SHA-256 digests of the built-in catalog's six files, 64 lower-case
// hexadecimal digits each: the four Flash-Next parts in order, the Q8_0
// file, the Q6_K file.
std::span<const std::string_view> builtin_model_sha256();

}  // namespace velnor::build
