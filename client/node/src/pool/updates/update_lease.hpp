// update-lease.json in the state folder: the update lease the hub granted
// last, so that a node that comes back after its update can tell the hub
// which lease it held and how long ago it got it. Once the node runs the
// version the lease names, the file has done its work and goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/to_hub.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view update_lease_file = "update-lease.json";

std::filesystem::path update_lease_path(const std::filesystem::path& state_dir);

// {"granted_unix":N,"version":"…"} through "update-lease.json.tmp" renamed
// over the file; failures are dropped (a lost lease file only makes the
// next hello say less).
void write_update_lease(const std::filesystem::path& state_dir, std::string_view version,
                        std::uint64_t granted_unix);

// The lease for the hello: none when the file is missing or not a lease, or
// when it names `running_version` by its major, minor and patch numbers
// (the file is then deleted); the age is
// `now_unix` minus the grant time, 0 for a grant in the future.
std::optional<protocol::LeaseInfo> read_update_lease(const std::filesystem::path& state_dir,
                                                     std::string_view running_version,
                                                     std::uint64_t now_unix);

}  // namespace velnor::node::pool
