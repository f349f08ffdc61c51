/*
 * Turns a host name into a short lower-case id and keeps it in a file under the home folder, so
 * that later starts read the id back instead of deriving it. A usable stored id wins over the host
 * name, even after the host is renamed. The file is written only when no usable id could be read
 * from it.
 */
#include "config/node_id.hpp"

#include <system_error>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace velnor::config {

namespace fs = std::filesystem;

fs::path node_id_path(const fs::path& home) {
    return home / ".velnor" / "node_id";
}

std::string node_id_from_host_name(const std::optional<std::string>& host_name) {
    const std::string fallback = "node";
    if (!host_name || !text::is_valid_utf8(*host_name)) {
        return fallback;
    }
    std::string id;
    for (unsigned char c : *host_name) {
        char out = '-';
        if (c >= 'A' && c <= 'Z') {
            out = static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out = static_cast<char>(c);
        } else if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte: its character already gave its "-"
        }
        // For "My  Mac!" the second space finds a "-" already at the end and is skipped, and the
        // "!" leaves one "-" that the step after the loop removes, giving "my-mac".
        if (out == '-' && (id.empty() || id.back() == '-')) {
            continue;  // collapses runs and drops leading hyphens
        }
        id.push_back(out);
    }
    if (!id.empty() && id.back() == '-') {
        id.pop_back();
    }
    return id.empty() ? fallback : id;
}

std::string load_or_create_node_id(const fs::path& home,
                                   const std::optional<std::string>& host_name) {
    const fs::path path = node_id_path(home);
    if (auto stored = platform::read_file(path); stored && text::is_valid_utf8(*stored)) {
        // The view points into `stored`, which ends with this if, so the return makes a copy.
        std::string_view id = text::trim(*stored);
        if (!id.empty()) {
            return std::string(id);
        }
    }
    std::string id = node_id_from_host_name(host_name);
    // Saving is best effort: without the file the next start derives the
    // same id again.
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    (void)platform::write_file(path, id);
    return id;
}

std::string load_or_create_node_id() {
    return load_or_create_node_id(platform::home_or_current(), platform::host_name());
}

}  // namespace velnor::config
