// How much of its volume the model store may fill, and whether a file still
// to be written fits.
//
// The budget is the room left on the volume above a margin (a tenth of the
// volume, held between 20 GB and 50 GB) counting what the store already
// holds as reusable, capped by the owner's percentage of the volume or, when
// that is not set, by the configured gigabytes. A file fits when its need,
// its bytes plus a fiftieth plus 2 GiB, fits in the budget less what the
// store holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "pool/models/fetch_error.hpp"

namespace velnor::node::pool::models {

struct ModelStore;

inline constexpr std::uint64_t kMarginFloor = 20'000'000'000;
inline constexpr std::uint64_t kMarginCeiling = 50'000'000'000;
inline constexpr std::uint64_t kNeedAllowance = 2'147'483'648;  // 2 GiB
inline constexpr std::uint8_t kDiskPctCeiling = 90;
inline constexpr std::size_t kVolumeLabelMaxChars = 64;

// ---- The owner's two limits, one record per store ----------------------------------

// Where the volume readings come from: the system's list of disks, or a
// stand-in list in tests.
using DiskLister = std::function<std::vector<platform::DiskInfo>()>;

// What bounds one store's disk use, and the disks it is measured against.
// The run makes it before the pool context, whose settings changes move the
// percentage, and hands it to the store it opens later.
struct StoreLimits {
    // Empty: the system's list. Set before the record is shared, never after.
    DiskLister lister;
    // Single words read without a lock; 0 = none.
    std::atomic<std::uint64_t> disk_pct{0};
    std::atomic<std::uint64_t> max_disk_gb{0};
};

// A record with both limits set as the setters below set them.
std::shared_ptr<StoreLimits> make_store_limits(std::uint8_t disk_pct = 0,
                                               std::optional<std::uint64_t> max_gb = std::nullopt,
                                               DiskLister lister = {});

// Stores min(pct, 90); 0 removes the percentage limit.
void set_disk_pct_limit(StoreLimits& limits, std::uint8_t pct);
// What the settings call on a change of `disk_pct` (DiskPctLimitSetter).
std::function<void(std::uint8_t)> disk_pct_setter(std::shared_ptr<StoreLimits> limits);
// Stores the cap in decimal gigabytes; none (or 0) removes it.
void set_max_disk_gb(StoreLimits& limits, std::optional<std::uint64_t> gb);
std::uint64_t disk_pct_limit(const StoreLimits& limits);
std::uint64_t max_disk_gb_limit(const StoreLimits& limits);

// ---- Volumes ---------------------------------------------------------------------

struct VolumeSpace {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

// The disk whose mount point is the longest leading part of `path` (compared
// component by component; the later one of two equally long wins); none
// when no disk matches.
std::optional<platform::DiskInfo> disk_holding(const std::vector<platform::DiskInfo>& disks,
                                               const std::filesystem::path& path);

// The path made absolute with its links resolved (as given when that fails),
// with a Windows extended-length prefix dropped.
std::filesystem::path resolved_for_volume(const std::filesystem::path& path);

// A mount point as a volume label: trailing slashes and backslashes dropped,
// at most 64 characters, "/" when nothing remains.
std::string label_of_mount(std::string_view mount_text);

std::optional<VolumeSpace> volume_space(const StoreLimits& limits,
                                        const std::filesystem::path& path);
std::string volume_label(const StoreLimits& limits, const std::filesystem::path& path);
std::optional<std::uint64_t> disk_space_of(const ModelStore& store);

// ---- The store's folders ------------------------------------------------------------

struct ScannedModel {
    std::string id;
    std::uint64_t bytes = 0;
    bool partial = false;  // some entry directly inside ends in ".part"

    bool operator==(const ScannedModel&) const = default;
};

// Every real folder (not a link) in the models folder, sorted by id bytes:
// the sizes of its own files plus those of the entries directly inside its
// "shard" and "head" folders. An unlistable models folder gives nothing.
std::vector<ScannedModel> scan_model_store(const std::filesystem::path& models_dir);
std::uint64_t scanned_bytes(const std::vector<ScannedModel>& scan);

// ---- The budget -------------------------------------------------------------------

// total / 10 held between 20 GB and 50 GB.
std::uint64_t disk_margin(std::uint64_t total);
// b + b / 50 + 2 GiB, saturating.
std::uint64_t need_of(std::uint64_t bytes);
// The budget from its inputs (the percentage limit wins over the gigabytes).
std::uint64_t budget_from(VolumeSpace space, std::uint64_t on_disk, std::uint64_t pct,
                          std::uint64_t max_gb);

std::optional<std::uint64_t> disk_budget(const StoreLimits& limits,
                                         const std::filesystem::path& models_dir);

// Nothing when `bytes` still to be written to `file` (a path inside a model
// folder) fit; else what is short. Does not touch the shortage record.
std::optional<ModelFetchError::DiskShort> check_disk_room(const StoreLimits& limits,
                                                          const std::filesystem::path& file,
                                                          std::uint64_t bytes);

}  // namespace velnor::node::pool::models
