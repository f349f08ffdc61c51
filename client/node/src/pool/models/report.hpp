// Read-only summaries of the model store for those outside it: the disk
// report of the status document, the disk usage sent to the hub beside the
// shortage record, the catalog models on disk for the hello, the model
// folders for the telemetry, and the list of known models a store is
// opened with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pool/models/disk_budget.hpp"
#include "pool/models/store.hpp"
#include "protocol/catalog.hpp"
#include "protocol/json_value.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::node::pool::models {

using protocol::DiskUsage;
// One model folder as the hub's telemetry sees it.
using CachedModel = protocol::ModelReport;

// One entry per catalog model, in order (StoreOptions::known).
std::vector<KnownModel> known_models(const std::vector<protocol::ModelSpec>& catalog);

struct DiskReport {
    // All four absent when no disk holds the folder.
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> limit_bytes;
    std::optional<std::uint64_t> margin_bytes;
    std::optional<protocol::DiskShortage> short_;
    std::string models_dir;
    std::vector<KnownModel> needs;
    std::vector<ScannedModel> models;

    bool operator==(const DiskReport&) const = default;
};

// Of the store's folder, with its limits, its shortage record and the models
// it was opened to know.
DiskReport build_disk_report(const ModelStore& store);

// The shortage as the status document and the disk report show it, members
// sorted by name: `free_bytes` left out when unknown, `over_link` only when
// true; null when there is none.
json::Value disk_need_json(const std::optional<protocol::DiskShortage>& shortage);

// A JSON object with its members sorted by name (as the status document
// keeps every object it builds); "short" is left out without a shortage.
json::Value serialize_disk_report(const DiskReport& report);

DiskUsage models_disk_usage(const ModelStore& store);

// The ids of the catalog models (in catalog order) of which every file has
// a copy on disk; a model without files counts as present.
std::vector<std::string> models_on_disk(const ModelStore& store,
                                        const std::vector<protocol::ModelSpec>& catalog);

// One entry per scanned folder, in the same order.
std::vector<CachedModel> cached_models(const std::vector<ScannedModel>& folders, ModelStore& store,
                                       const std::vector<protocol::ModelSpec>& catalog);

}  // namespace velnor::node::pool::models
