// Read-only summaries of the model store for those outside it: the disk
// report of the status document, the disk usage sent to the hub beside the
// shortage record, the catalog models on disk for the hello, the model
// folders for the telemetry, and the process-wide list of known models.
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

struct KnownModel {
    std::string id;
    std::string name;
    std::uint64_t bytes = 0;  // the sum of its files' catalog sizes

    bool operator==(const KnownModel&) const = default;
};

// Replaces the process-wide list with one entry per catalog model, in order.
void set_known_models(const std::vector<protocol::ModelSpec>& catalog);
std::vector<KnownModel> known_models();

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

DiskReport build_disk_report(const std::filesystem::path& models_dir);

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
