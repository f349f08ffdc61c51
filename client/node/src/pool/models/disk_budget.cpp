/*
 * Works out how many bytes the model store may occupy and whether a further file fits. A path is
 * resolved and matched to a listed disk, the disk's free and total bytes are combined with a scan
 * of the store's folders, and budget_from applies the margin and the owner's limits.
 * check_disk_room then takes the store's present size off that budget and compares the rest with
 * the padded need. Disks and folders are read again on each call; the state that lasts is the
 * StoreLimits record, whose two limits are atomics and can change while checks run. Sums saturate,
 * so huge inputs cannot wrap into small ones.
 */
#include "pool/models/disk_budget.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/store.hpp"

namespace velnor::node::pool::models {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kGiB = 1073741824.0;

std::vector<platform::DiskInfo> read_disks(const StoreLimits& limits) {
    return limits.lister ? limits.lister() : platform::list_disks();
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    // Tests by division, since the product itself could already have wrapped; the check for zero
    // guards that division.
    if (a != 0 && b > kU64Max / a)
        return kU64Max;
    return a * b;
}

// Size of one listed entry: regular files count, anything else counts 0
// (a folder's own size is no measure of what it holds).
std::uint64_t entry_bytes(const fs::directory_entry& entry) {
    std::error_code ec;
    // Does not follow links, so a link counts 0 and data kept outside the store is not charged to
    // it.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec || st.type() != fs::file_type::regular)
        return 0;
    const auto size = entry.file_size(ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Sizes of the entries directly inside `dir`; 0 when it cannot be listed.
std::uint64_t direct_bytes(const fs::path& dir, bool* partial) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return 0;
    std::uint64_t sum = 0;
    // An error while advancing ends the walk, and the sum gathered so far is still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& entry = *it;
        // Looked at before the type test, so an entry of any type with this ending sets the flag.
        // It is only ever set here, so the caller must start it at false.
        if (partial != nullptr) {
            const std::string name = path_text(entry.path().filename());
            if (name.size() >= 5 && name.ends_with(".part"))
                *partial = true;
        }
        std::error_code sec;
        const fs::file_status st = entry.symlink_status(sec);
        if (sec || st.type() == fs::file_type::directory)
            continue;
        sum = add_sat(sum, entry_bytes(entry));
    }
    return sum;
}

}  // namespace

std::shared_ptr<StoreLimits> make_store_limits(std::uint8_t disk_pct,
                                               std::optional<std::uint64_t> max_gb,
                                               DiskLister lister) {
    auto limits = std::make_shared<StoreLimits>();
    limits->lister = std::move(lister);
    // Going through the setters applies the same ceiling at creation as on later changes: 95 is
    // stored as 90.
    set_disk_pct_limit(*limits, disk_pct);
    set_max_disk_gb(*limits, max_gb);
    return limits;
}

void set_disk_pct_limit(StoreLimits& limits, std::uint8_t pct) {
    limits.disk_pct.store(std::min<std::uint8_t>(pct, kDiskPctCeiling));
}

std::function<void(std::uint8_t)> disk_pct_setter(std::shared_ptr<StoreLimits> limits) {
    // The closure shares ownership of the record, so it may be called after the other holders have
    // let go.
    return [limits = std::move(limits)](std::uint8_t pct) { set_disk_pct_limit(*limits, pct); };
}

void set_max_disk_gb(StoreLimits& limits, std::optional<std::uint64_t> gb) {
    limits.max_disk_gb.store(gb.value_or(0));
}

std::uint64_t disk_pct_limit(const StoreLimits& limits) {
    return limits.disk_pct.load();
}

std::uint64_t max_disk_gb_limit(const StoreLimits& limits) {
    return limits.max_disk_gb.load();
}

std::filesystem::path resolved_for_volume(const fs::path& path) {
    std::error_code ec;
    // Canonical form needs an existing path; for a folder not yet created the call fails and the
    // path is used as given.
    fs::path resolved = fs::canonical(path, ec);
    if (ec)
        resolved = path;
    const std::string& text = resolved.native();
    // \\?\C:\x -> C:\x, but \\?\UNC\server\share stays as it is.
    if (text.starts_with("\\\\?\\") && !text.substr(4).starts_with("UNC"))
        resolved = fs::path(text.substr(4));
    return resolved;
}

// Expects a path that went through resolved_for_volume, because links inside it are not followed
// here. Comparing components, not characters, keeps a mount at /mnt/a from claiming /mnt/ab/x.
std::optional<platform::DiskInfo> disk_holding(const std::vector<platform::DiskInfo>& disks,
                                               const fs::path& path) {
    std::optional<platform::DiskInfo> best;
    std::size_t best_len = 0;
    for (const platform::DiskInfo& d : disks) {
        const fs::path mount = d.mount_point.lexically_normal();
        // Component-wise leading part: every component of the mount point
        // (a trailing empty one aside) equals the path's at that place.
        auto mi = mount.begin();
        auto pi = path.begin();
        std::size_t len = 0;
        bool match = true;
        for (; mi != mount.end(); ++mi) {
            if (mi->empty() && std::next(mi) == mount.end())
                break;
            if (pi == path.end() || *mi != *pi) {
                match = false;
                break;
            }
            ++pi;
            ++len;
        }
        // For /mnt/models the mount "/" matches with length 1 and "/mnt" with length 2, so the
        // deeper mount is kept whatever the order of the list.
        if (match && (!best || len >= best_len)) {
            best = d;
            best_len = len;
        }
    }
    return best;
}

std::string label_of_mount(std::string_view mount_text) {
    while (!mount_text.empty() && (mount_text.back() == '/' || mount_text.back() == '\\'))
        mount_text.remove_suffix(1);
    if (mount_text.empty())
        return "/";
    // Valid UTF-8 is shortened by characters so that none is split; other text is cut at 64 bytes.
    if (text::is_valid_utf8(mount_text))
        return std::string(text::utf8_prefix(mount_text, kVolumeLabelMaxChars));
    return std::string(mount_text.substr(0, kVolumeLabelMaxChars));
}

std::optional<VolumeSpace> volume_space(const StoreLimits& limits, const fs::path& path) {
    const auto disk = disk_holding(read_disks(limits), resolved_for_volume(path));
    if (!disk)
        return std::nullopt;
    return VolumeSpace{disk->available_bytes, disk->total_bytes};
}

std::string volume_label(const StoreLimits& limits, const fs::path& path) {
    const auto disk = disk_holding(read_disks(limits), resolved_for_volume(path));
    if (!disk)
        return "/";
    return label_of_mount(path_text(disk->mount_point));
}

std::optional<std::uint64_t> disk_space_of(const ModelStore& store) {
    if (auto space = volume_space(*store.limits, store.root))
        return space->free;
    return std::nullopt;
}

std::vector<ScannedModel> scan_model_store(const fs::path& models_dir) {
    std::vector<ScannedModel> out;
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& entry = *it;
        std::error_code sec;
        const fs::file_status st = entry.symlink_status(sec);
        // A linked folder is skipped as well, since its contents may lie on another volume.
        if (sec || st.type() != fs::file_type::directory)
            continue;
        ScannedModel m;
        m.id = path_text(entry.path().filename());
        m.bytes = direct_bytes(entry.path(), &m.partial);
        // These two subfolders are the only ones looked into. The null pointer means that a
        // ".part" entry inside them adds its size but does not mark the model as partial.
        for (const char* sub : {"shard", "head"}) {
            const fs::path dir = entry.path() / sub;
            std::error_code dec;
            if (fs::symlink_status(dir, dec).type() == fs::file_type::directory)
                m.bytes = add_sat(m.bytes, direct_bytes(dir, nullptr));
        }
        out.push_back(std::move(m));
    }
    // Directory order is unspecified, so sorting makes the result repeatable.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScannedModel& a, const ScannedModel& b) { return a.id < b.id; });
    return out;
}

std::uint64_t scanned_bytes(const std::vector<ScannedModel>& scan) {
    std::uint64_t sum = 0;
    for (const ScannedModel& m : scan)
        sum = add_sat(sum, m.bytes);
    return sum;
}

std::uint64_t disk_margin(std::uint64_t total) {
    // A 100 GB volume keeps the floor of 20 GB free, a 300 GB one keeps 30 GB, and a 1000 GB one
    // is held to 50 GB.
    return std::clamp(total / 10, kMarginFloor, kMarginCeiling);
}

std::uint64_t need_of(std::uint64_t bytes) {
    // For 100,000,000,000 bytes this gives 102,000,000,000 plus 2,147,483,648, so 104,147,483,648.
    return add_sat(add_sat(bytes, bytes / 50), kNeedAllowance);
}

std::uint64_t budget_from(VolumeSpace space, std::uint64_t on_disk, std::uint64_t pct,
                          std::uint64_t max_gb) {
    // The budget is for the whole store, so the bytes it already holds are added back to the free
    // space. With 1000 GB in total, 200 GB free and 300 GB held, that is 500 GB, and 450 GB after
    // the margin.
    const std::uint64_t have = add_sat(space.free, on_disk);
    const std::uint64_t margin = disk_margin(space.total);
    const std::uint64_t room = have > margin ? have - margin : 0;
    // Either limit can only lower the room, never raise it. In the example above 40 percent gives
    // 400 GB, while 60 percent would be 600 GB and is held to 450 GB.
    if (pct != 0)
        return std::min(mul_sat(pct, space.total / 100), room);
    if (max_gb != 0)
        return std::min(mul_sat(max_gb, 1'000'000'000), room);
    return room;
}

std::optional<std::uint64_t> disk_budget(const StoreLimits& limits, const fs::path& models_dir) {
    const auto space = volume_space(limits, models_dir);
    // An unknown volume gives no budget at all, which is different from a budget of 0.
    if (!space)
        return std::nullopt;
    const std::uint64_t on_disk = scanned_bytes(scan_model_store(models_dir));
    return budget_from(*space, on_disk, disk_pct_limit(limits), max_disk_gb_limit(limits));
}

// Pass only the bytes still to be written: what a part file already holds is found by the scan and
// would be counted twice.
std::optional<ModelFetchError::DiskShort> check_disk_room(const StoreLimits& limits,
                                                          const fs::path& file,
                                                          std::uint64_t bytes) {
    // Goes up two levels, from the file to its model folder and on to the models folder, so
    // /m/id/x is measured against /m. A path of another depth would scan the wrong folder.
    fs::path folder = file.has_parent_path() ? file.parent_path() : file;
    fs::path models_dir = folder.has_parent_path() ? folder.parent_path() : folder;
    const auto budget = disk_budget(limits, models_dir);
    // With no volume reading there is nothing to compare, so the file is let through.
    if (!budget)
        return std::nullopt;
    const std::uint64_t on_disk = scanned_bytes(scan_model_store(models_dir));
    // The budget includes what is stored, so that is taken off here. With a budget of 400 GB and
    // 300 GB held, 100 GB remain: a 95 GB file needs about 99.05 GB and fits, a 97 GB file needs
    // about 101.09 GB and does not.
    const std::uint64_t room = *budget > on_disk ? *budget - on_disk : 0;
    const std::uint64_t need = need_of(bytes);
    if (room >= need)
        return std::nullopt;
    ModelFetchError::DiskShort s;
    s.file = file.has_filename() ? path_text(file.filename()) : std::string();
    // The comparison above uses exact bytes; the conversion to GiB is only for the report.
    s.need = static_cast<double>(need) / kGiB;
    s.volume = path_text(file.has_parent_path() ? file.parent_path() : file);
    s.have = static_cast<double>(room) / kGiB;
    return s;
}

}  // namespace velnor::node::pool::models
