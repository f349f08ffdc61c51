// The node id: the coordinator-mode name of the node, kept in
// `<home>/.velnor/node_id` and derived from the host name when missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::config {

// `<home>/.velnor/node_id`.
std::filesystem::path node_id_path(const std::filesystem::path& home);

// The id for a host name: A-Z lower-cased, a-z and 0-9 kept, every other
// character (each non-ASCII character once, not once per byte) a "-", runs of
// "-" collapsed, "-" trimmed from both ends; "node" when nothing is left or
// the name is missing or not valid UTF-8.
std::string node_id_from_host_name(const std::optional<std::string>& host_name);

// Reads the id from `node_id` under `home` (white space around it ignored,
// nothing else changed); when the file is missing, unreadable, not UTF-8 or
// blank, derives it from `host_name` and writes it there without a line end.
// Never fails: a failure to create the folder or write the file is ignored.
std::string load_or_create_node_id(const std::filesystem::path& home,
                                   const std::optional<std::string>& host_name);

// The same with the system's home folder (or ".") and host name.
std::string load_or_create_node_id();

}  // namespace velnor::config
