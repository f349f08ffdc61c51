/*
 * Replaces the app and node programs with those in a gzip-compressed tar package held in memory.
 * Both files are first unpacked under temporary names beside their targets, and no target is
 * touched until the whole archive has been read and both are complete. The node is then renamed
 * into place, followed by the app, with a second link to the old node kept for going back. Leaving
 * early at any point lets the Staged destructors remove temporary files not yet placed.
 */
#include "core/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/platform.hpp"

namespace velnor::tray {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* a) {
    // libarchive may have no message set, and building a string from a null pointer is undefined.
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("archive error");
}

// A file written beside its target, removed unless it was renamed over it.
struct Staged {
    fs::path target;
    fs::path temp;
    bool written = false;
    bool placed = false;

    ~Staged() {
        if (!placed) {
            // The error code overload keeps the destructor from throwing, also when the file was
            // never created.
            std::error_code ignored;
            fs::remove(temp, ignored);
        }
    }
};

fs::path temp_beside(const fs::path& target) {
    // Staying in the target's folder keeps the rename within one file system, where it replaces
    // the target in one step. A target "app" gets ".app.update".
    return target.parent_path() / ("." + target.filename().string() + ".update");
}

Status<std::string> write_entry(archive* a, Staged& staged) {
    const auto fail = [&](std::string_view why) {
        return Err(fmt::format("cannot write {}: {}", staged.temp.string(), why));
    };
    auto file = platform::create_file_no_follow(staged.temp);
    if (!file)
        return fail(platform::display(file.error()));
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        // Warnings end the install as well, because every result other than success or end of data
        // is treated as a failure.
        if (r != ARCHIVE_OK)
            return Err(fmt::format("the update package cannot be read: {}", archive_text(a)));
        // The negative test comes first because the cast would turn such an offset into a huge
        // number. The limit applies to where the block ends, so holes count towards the size too.
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > kMaxUnpackedEntry)
            return Err(fmt::format("{} in the update package is larger than {} bytes",
                                   staged.target.filename().string(), kMaxUnpackedEntry));
        // Sparse entries leave holes: the block goes where the archive says.
        const std::string_view bytes(static_cast<const char*>(block), size);
        if (auto w = platform::write_all_at(*file, bytes, static_cast<std::uint64_t>(offset)); !w)
            return fail(platform::display(w.error()));
    }
    // The mode is fixed here and not taken from the archive, so the program can be run whatever
    // the package recorded.
    if (auto m = platform::set_file_mode(*file, 0755); !m)
        return fail(platform::display(m.error()));
    // The contents are flushed before the later rename, so that after a crash the target's name
    // does not lead to a half-written file.
    if (auto s = platform::sync_fd(*file); !s)
        return fail(platform::display(s.error()));
    if (auto c = platform::close_file(*file); !c)
        return fail(platform::display(c.error()));
    // Set only after every step has succeeded, since the caller takes it as proof of a complete
    // file.
    staged.written = true;
    return Ok{};
}

// The entry's name at the top level ("./" in front allowed), or none.
std::optional<std::string> top_level_name(const char* raw) {
    if (raw == nullptr)
        return std::nullopt;
    std::string_view name(raw);
    // Repeated prefixes go too: "././app" becomes "app", while "bin/app" still holds a slash and
    // is refused below.
    while (name.starts_with("./"))
        name.remove_prefix(2);
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    return std::string(name);
}

Status<std::string> rename_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        return Err(fmt::format("cannot replace {}: {}", to.string(), ec.message()));
    return Ok{};
}

}  // namespace

Status<std::string> install_update_package(std::string_view package,
                                           const InstallTargets& targets) {
    Staged app{targets.app, temp_beside(targets.app)};
    Staged node{targets.node, temp_beside(targets.node)};

    ArchivePtr a(archive_read_new(), &archive_read_free);
    if (!a)
        return Err(std::string("the update package cannot be read: out of memory"));
    // Only gzip and tar are enabled, so libarchive will not open other formats.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
        return Err(fmt::format("the update package cannot be read: {}", archive_text(a.get())));
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return Err(fmt::format("the update package cannot be read: {}", archive_text(a.get())));
        const char* raw = archive_entry_pathname(entry);
        const auto name = top_level_name(raw);
        Staged* staged = nullptr;
        if (name && *name == targets.app.filename().string())
            staged = &app;
        else if (name && *name == targets.node.filename().string())
            staged = &node;
        // Directories and symbolic links fail the file type test. A hard link can be reported as a
        // regular file, so its link name is tested separately.
        if (staged == nullptr || archive_entry_filetype(entry) != AE_IFREG ||
            archive_entry_hardlink(entry) != nullptr)
            return Err(fmt::format("the update package holds an unexpected entry {}",
                                   raw ? raw : "without a name"));
        // A second entry of the same name would overwrite the finished temporary file.
        if (staged->written)
            return Err(fmt::format("the update package holds {} twice", *name));
        if (auto w = write_entry(a.get(), *staged); !w)
            return w;
    }
    // Both programs must be present before the first rename, so an incomplete package changes
    // neither.
    for (const Staged* s : {&app, &node}) {
        if (!s->written)
            return Err(
                fmt::format("the update package holds no {}", s->target.filename().string()));
    }

    // The node first, kept under a second name until the app is in place too,
    // so that a failed second rename can put the old node back.
    const fs::path old_node =
        targets.node.parent_path() / ("." + targets.node.filename().string() + ".old");
    std::error_code ec;
    // A link cannot be made over an existing name, so a leftover from an earlier run is cleared
    // first.
    fs::remove(old_node, ec);
    // The link keeps the old contents reachable while the target's own name never goes missing. If
    // it cannot be made, the install goes on and there is nothing to put back.
    const bool kept_old = platform::hard_link(targets.node, old_node).has_value();
    if (auto r = rename_over(node.temp, node.target); !r) {
        fs::remove(old_node, ec);
        return r;
    }
    node.placed = true;
    if (auto r = rename_over(app.temp, app.target); !r) {
        // Renaming the link over the new node restores the old pair of programs; the app's target
        // has not changed at this point.
        if (kept_old)
            fs::rename(old_node, targets.node, ec);
        return r;
    }
    app.placed = true;
    fs::remove(old_node, ec);
    // The renames themselves reach the disk with the folder.
    (void)platform::sync_file(targets.app.parent_path());
    // The second folder is synced only when the two targets live apart.
    if (targets.node.parent_path() != targets.app.parent_path())
        (void)platform::sync_file(targets.node.parent_path());
    return Ok{};
}

}  // namespace velnor::tray
