/*
 * Handles the app's dealings with a Linux desktop: its folders, its start at login, and the checks
 * on addresses and folders. app_dirs works out the paths from environment values passed in, and
 * the autostart functions then write, look for or remove the entry file at the path they are
 * given. is_web_address is a strict parser built on the small character tests above it; it takes
 * an address apart and accepts it when each part holds allowed characters.
 */
#include "core/desktop.hpp"

#include <system_error>

#include "core/menu_model.hpp"

namespace velnor::tray {

namespace {

// An XDG base directory: the variable when it holds an absolute path, else
// the default under the home folder.
std::optional<fs::path> base_dir(const std::optional<std::string>& value,
                                 const std::optional<std::string>& home,
                                 std::string_view under_home) {
    if (value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    // A relative variable is ignored like an unset one, and a relative home gives no folder at
    // all.
    if (home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / under_home;
    return std::nullopt;
}

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters of `s` outside percent-escapes are unreserved, sub-delims or
// one of `extra`.
bool only_uri_chars(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the text, so a trailing "%2" is refused. Skipping
            // two here and one in the loop header moves past the whole escape.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
                return false;
            i += 2;
        } else if (!is_unreserved(c) && !is_sub_delim(c) &&
                   extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool valid_host(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[') {
        // Brackets need at least one character between them. What is inside is checked by
        // character, not as a full address.
        if (host.size() < 3 || host.back() != ']')
            return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!is_hex(c) && c != ':' && c != '.')
                return false;
        }
        return true;
    }
    return only_uri_chars(host, "");
}

// Only a is lowered, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// One argument of an Exec line, quoted (the desktop entry rules), then
// escaped as a string value of the file.
std::string exec_quoted(std::string_view arg) {
    // Two passes, as the file format unescapes the value once before the Exec rules unquote it. A
    // dollar sign becomes \$ and then \\$; a single backslash ends up as four. A percent sign is
    // doubled because it would otherwise start a field code.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

// Each folder is worked out on its own; one without a usable variable or home keeps its default
// value while the others are still filled.
AppDirs app_dirs(const DesktopEnv& env) {
    AppDirs dirs;
    if (auto data = base_dir(env.xdg_data_home, env.home, ".local/share"))
        dirs.data = *data / kIdentifier;
    if (auto state = base_dir(env.xdg_state_home, env.home, ".local/state"))
        dirs.logs = *state / kIdentifier / "logs";
    if (auto config = base_dir(env.xdg_config_home, env.home, ".config"))
        dirs.autostart = *config / "autostart" / "velnor.desktop";
    return dirs;
}

Result<std::string, std::string> autostart_entry(const fs::path& program) {
    const std::string text = program.string();
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    // The unsigned type matters: as negative chars, the bytes of UTF-8 letters would fall below
    // 0x20 and be refused.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return Err(std::string("the program's path holds a control character"));
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(kProductName) +
           "\n"
           "Comment=Menu bar and system tray app for the Velnor LLM pool\n"
           "Exec=" +
           exec_quoted(text) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Looks at the file's presence and type, not at its content.
bool autostart_registered(const fs::path& entry) {
    const auto meta = platform::file_metadata(entry);
    return meta && meta->type == platform::FileType::Regular;
}

Status<std::string> autostart_register(const fs::path& entry, const fs::path& program) {
    // Built before the disk is touched, so a refused path leaves no new folder behind.
    auto content = autostart_entry(program);
    if (!content)
        return Err(content.error());
    std::error_code ec;
    // A folder that already exists is no error.
    fs::create_directories(entry.parent_path(), ec);
    if (ec)
        return Err(ec.message());
    // Replaced in one step, so a reader does not meet a half-written entry.
    if (auto written = platform::replace_file_atomic(entry, *content); !written)
        return Err(platform::display(written.error()));
    return Ok{};
}

Status<std::string> autostart_unregister(const fs::path& entry) {
    std::error_code ec;
    // remove() returns false both for a missing file and for a failure; only the failure sets ec.
    // Removing an entry that is not there therefore succeeds.
    if (!fs::remove(entry, ec) && ec)
        return Err(ec.message());
    return Ok{};
}

bool is_web_address(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos)
        return false;
    const std::string_view scheme = url.substr(0, colon);
    if (!iequals(scheme, "http") && !iequals(scheme, "https"))
        return false;
    std::string_view rest = url.substr(colon + 3);
    // The authority ends at the first of these; without any, it is all of rest and the tail is
    // empty.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);

    // Split at the last @, so an earlier one falls into the user part, where it is not an allowed
    // character.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!only_uri_chars(authority.substr(0, at), ":"))
            return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    const std::size_t port_colon = authority.rfind(':');
    // Inside brackets a colon belongs to the address: "[::1]" has no port, while "[::1]:80" has
    // port 80 because its last colon follows the bracket.
    if (port_colon != std::string_view::npos &&
        (authority.front() != '[' || authority.find(']') < port_colon)) {
        const std::string_view port = authority.substr(port_colon + 1);
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535)
                return false;
        }
        host = authority.substr(0, port_colon);
    }
    if (!valid_host(host))
        return false;

    // The fragment is cut off first, because it may hold a question mark of its own: in "/a?b#c?d"
    // the query is "b" and the fragment "c?d".
    const std::size_t hash = tail.find('#');
    const std::string_view before_fragment = tail.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    if (!only_uri_chars(before_fragment.substr(0, question), ":@/"))
        return false;
    if (question != std::string_view::npos &&
        !only_uri_chars(before_fragment.substr(question + 1), ":@/?"))
        return false;
    if (hash != std::string_view::npos && !only_uri_chars(tail.substr(hash + 1), ":@/?"))
        return false;
    return true;
}

// A relative path is refused, as its meaning would depend on the working directory.
bool is_existing_folder(std::string_view path) {
    if (path.empty() || !fs::path(path).is_absolute())
        return false;
    const auto meta = platform::file_metadata(fs::path(path));
    return meta && meta->type == platform::FileType::Directory;
}

}  // namespace velnor::tray
