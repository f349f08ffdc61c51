/*
 * Installs one version of the node from a tar archive: unpacks it into a staging folder, checks
 * the result, and renames it to its final name. The archive's paths are vetted and made relative
 * before anything is written, then the node executable must be present and the files listed in
 * engines/SHA256SUMS must match their digests. A failure in unpacking or checking removes the
 * staging folder and leaves the final folder untouched. A version whose executable is already in
 * place is returned without reading the archive.
 */
#include "pool/updates/archive_install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/updates/install.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveReadBuffer = 32 * 1024;
constexpr std::size_t kPinHashBuffer = 1024 * 1024;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive returns null when it has recorded no error text, hence the fixed fallback.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("archive error");
}

std::string io_text(const platform::IoError& e) {
    return platform::display(e);
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Splits at both kinds of separator on every platform and keeps empty parts: "a//b" gives "a", ""
// and "b". The round at `i == path.size()` closes the last part. The parts point into `path`,
// which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool is_drive_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where an entry goes below the staging folder: root, drive and "."
// components dropped. Empty for the staging folder itself.
fs::path placement(std::string_view path) {
    // Turns "C:./bin//node" into "bin/node". A ".." part is kept as it is, so callers run
    // is_unsafe_archive_path first.
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':')
        path.remove_prefix(2);
    fs::path out;
    for (std::string_view part : path_components(path)) {
        // Appending an empty part would leave a trailing separator on the path.
        if (part.empty() || part == ".")
            continue;
        out /= std::string(part);
    }
    return out;
}

// Best effort: a folder that doesn't exist is no error, and other failures are dropped, as the
// callers go on either way.
void remove_tree(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

bool is_regular_file_no_follow(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself, so a link to a regular file gives false, as does a missing path
    // or a failed lookup.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

Result<Ok, std::string> write_entry_data(archive* a, const fs::path& target, unsigned mode,
                                         std::int64_t mtime) {
    auto file = platform::create_file_no_follow(target);
    if (!file)
        return Err(io_text(file.error()));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        // Stricter than the header loop in unpack_archive: a mere warning while reading data also
        // fails the entry.
        if (r != ARCHIVE_OK)
            return Err(archive_text(a));
        // Checked before the cast below, which would turn a negative offset into a huge position.
        if (offset < 0)
            return Err(std::string("bad offset in archive"));
        // Sparse entries leave holes: the block goes where the archive says.
        std::string_view bytes(static_cast<const char*>(block), size);
        if (auto w = platform::write_all_at(*file, bytes, static_cast<std::uint64_t>(offset)); !w)
            return Err(io_text(w.error()));
    }
    // Mode and time follow the data because a later write would move the modification time again.
    // The close is checked as well, since a write error may surface only there.
    if (auto m = platform::set_file_mode(*file, mode); !m)
        return Err(io_text(m.error()));
    if (auto t = platform::set_file_mtime(*file, mtime); !t)
        return Err(io_text(t.error()));
    if (auto c = platform::close_file(*file); !c)
        return Err(io_text(c.error()));
    return Ok{};
}

struct FolderMode {
    fs::path path;
    unsigned mode;
};

// Steps 4 and 5: every entry of the archive below the staging folder.
Result<Ok, std::string> unpack_archive(const fs::path& archive_path, const fs::path& stage) {
    ArchivePtr a(archive_read_new(), &archive_read_free);
    if (!a)
        return Err(std::string("out of memory"));
    // Only these readers are enabled, so a zip or an xz-compressed tar is refused. An uncompressed
    // tar still reads, as libarchive needs no filter for it.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    auto opened = platform::open_read_only(archive_path);
    if (!opened)
        return Err(io_text(opened.error()));
    // libarchive reads through this descriptor without owning it, so `opened` has to live until
    // the last entry is read.
    if (archive_read_open_fd(a.get(), opened->get(), kArchiveReadBuffer) != ARCHIVE_OK)
        return Err(archive_text(a.get()));
    // Folder modes are set last, so that a folder without write permission
    // still receives its entries.
    std::vector<FolderMode> folders;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning still delivers a usable entry, so only worse results end the unpacking.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return Err(archive_text(a.get()));
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr)
            return Err(std::string("archive entry without a readable path"));
        const std::string path(raw);
        // Must come before placement(), which drops roots and drives but not "..".
        if (is_unsafe_archive_path(path))
            return Err(fmt::format("unsafe path in archive: {}", text::utf8_lossy(path)));
        const auto type = archive_entry_filetype(entry);
        // A hard link in a tar can carry the type of a regular file, so the type alone doesn't
        // tell them apart.
        const bool hard_link = archive_entry_hardlink(entry) != nullptr;
        const fs::path where = placement(path);
        const bool is_file = type == AE_IFREG && !hard_link;
        const bool is_folder = type == AE_IFDIR && !hard_link;
        // Symbolic links, devices and other special entries end the install. So does a file whose
        // path comes down to the staging folder itself, such as "."; a folder entry of that kind
        // is accepted and skipped below.
        if ((!is_file && !is_folder) || (is_file && where.empty()))
            return Err(fmt::format("refused path in archive: {}", text::utf8_lossy(path)));
        const fs::path target = stage / where;
        // Keeps the permission bits alone: 04755 becomes 0755, without set-user-ID, set-group-ID
        // or sticky bits.
        const unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & 0777;
        std::error_code ec;
        if (is_folder) {
            if (!where.empty()) {
                fs::create_directories(target, ec);
                if (ec)
                    return Err(io_text(platform::io_error_from_code(ec)));
                folders.push_back({target, mode});
            }
            continue;
        }
        // An archive may list a file before its folder, or never list the folder at all.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return Err(io_text(platform::io_error_from_code(ec)));
        auto written = write_entry_data(a.get(), target, mode,
                                        static_cast<std::int64_t>(archive_entry_mtime(entry)));
        if (!written)
            return written;
    }
    // Backwards, so that a folder listed after its parent gets its mode first; a parent that lost
    // its search permission would bar the way to it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (auto m = platform::set_folder_mode(it->path, it->mode); !m)
            return Err(io_text(m.error()));
    }
    return Ok{};
}

// SHA-256 of a pinned file, opened without following a link.
Result<std::string, std::string> hash_pinned(const fs::path& path, std::string_view name) {
    auto file = platform::open_read_no_follow(path);
    if (!file)
        return Err(fmt::format("{}: {}", name, io_text(file.error())));
    std::vector<char> buffer(kPinHashBuffer);
    crypto::Sha256 digest;
    std::uint64_t offset = 0;
    for (;;) {
        // Reads by explicit offset until a read of 0 bytes marks the end, so the file is never
        // held in memory whole.
        auto n = platform::read_at(*file, offset, buffer.data(), buffer.size());
        if (!n)
            return Err(fmt::format("{}: {}", name, io_text(n.error())));
        if (*n == 0)
            break;
        digest.update(std::string_view(buffer.data(), *n));
        offset += *n;
    }
    const auto sum = digest.finish();
    return crypto::hex_encode(std::span<const std::uint8_t>(sum));
}

bool pin_matches(std::string_view pin, std::string_view digest) {
    // Only the pin is lowered, so pins may be in upper case but the digest has to arrive in lower
    // case.
    return pin.size() == digest.size() && text::to_lower_ascii(pin) == digest;
}

// The first white-space character of a line (Unicode white space), as the
// byte offset where it starts and its length; none when the line has none.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const text::Utf8Char c = text::decode_utf8(line, i);
        // An undecodable byte counts as one character, which keeps the loop moving forward.
        const std::size_t len = c.length == 0 ? 1 : c.length;
        const std::string_view piece = line.substr(i, len);
        if (text::trim(piece).empty())
            return std::pair{i, len};
        i += len;
    }
    return std::nullopt;
}

// Steps 7 to 9: every pinned file of engines/SHA256SUMS matches its pin.
Result<Ok, std::string> check_pins(const fs::path& stage) {
    const fs::path engines = stage / "engines";
    auto sums = platform::read_file(engines / "SHA256SUMS");
    // A missing, unreadable or non-UTF-8 list gives the same message.
    if (!sums || !text::is_valid_utf8(*sums))
        return Err(std::string("archive has no engines/SHA256SUMS"));
    std::size_t pinned = 0;
    std::string_view rest = *sums;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is still checked: `end` is then npos, `line` takes the
        // whole rest, and `rest` becomes empty.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (text::trim(line).empty())
            continue;
        const auto space = first_white_space(line);
        if (!space)
            return Err(std::string("bad SHA256SUMS line"));
        // For "ab12  *head.bin" the pin is "ab12" and the name, once trimmed and freed of the "*"
        // that sha256sum puts before binary files, is "head.bin". A line that starts with white
        // space yields an empty pin, which matches no digest.
        const std::string_view pin = line.substr(0, space->first);
        std::string_view name = text::trim(line.substr(space->first + space->second));
        while (name.starts_with('*'))
            name.remove_prefix(1);
        // Names are meant for files directly in engines, so separators and ".." are refused before
        // the path is built.
        if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
            name.find("..") != std::string_view::npos)
            return Err(fmt::format("bad name in SHA256SUMS: {}", name));
        auto digest = hash_pinned(engines / std::string(name), name);
        if (!digest)
            return Err(std::move(digest).error());
        if (!pin_matches(pin, *digest))
            return Err(fmt::format("{} does not match its pin", name));
        ++pinned;
    }
    // Without this, a list that is empty or has only blank lines would pass.
    if (pinned == 0)
        return Err(std::string("SHA256SUMS pins nothing"));
    return Ok{};
}

}  // namespace

// Refuses "C:\x", "\\host\share" and "a/../b" on every platform. "/x" and "C:x" get through, and
// placement() makes them relative; "a..b" is an ordinary name, as only a whole ".." part counts.
bool is_unsafe_archive_path(std::string_view path) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2]))
        return true;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
        return true;
    for (std::string_view part : path_components(path)) {
        if (part == "..")
            return true;
    }
    return false;
}

Result<fs::path, std::string> install_update_archive(const fs::path& root, std::string_view version,
                                                     const fs::path& archive_path) {
    // The version becomes a folder name below, so it is checked before any path is built from it.
    if (!protocol::parse_version(version) || !is_path_safe_version(version))
        return Err(fmt::format("bad version {}", version));
    const fs::path versions = root / "versions";
    const fs::path final_dir = versions / std::string(version);
    if (is_regular_file_no_follow(final_dir / kNodeExeName))
        return final_dir;
    // The staging folder is a sibling of the final one, so the rename at the end stays inside
    // `versions`. What an interrupted run left there is removed first, or its files would mix with
    // the new ones.
    const fs::path stage = versions / fmt::format(".stage-{}", version);
    remove_tree(stage);
    std::error_code ec;
    fs::create_directories(stage, ec);
    if (ec)
        return Err(io_text(platform::io_error_from_code(ec)));

    // Gathers the steps that can fail into one result, so the cleanup stands in one place. The
    // executable is looked for before the pins because hashing costs far more.
    auto checked = [&]() -> Result<Ok, std::string> {
        if (auto unpacked = unpack_archive(archive_path, stage); !unpacked)
            return unpacked;
        if (!is_regular_file_no_follow(stage / kNodeExeName))
            return Err(fmt::format("archive has no {}", kNodeExeName));
        return check_pins(stage);
    }();
    if (!checked) {
        remove_tree(stage);
        return Err(std::move(checked).error());
    }
    // A final folder can exist here without a regular executable file in it, and a rename onto a
    // folder with contents fails.
    remove_tree(final_dir);
    fs::rename(stage, final_dir, ec);
    if (ec)
        return Err(io_text(platform::io_error_from_code(ec)));
    return final_dir;
}

}  // namespace velnor::node::pool
