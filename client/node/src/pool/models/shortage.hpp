// Freeing disk for a model: the planner that runs before a model's files are
// fetched, the removal of model folders the pool no longer uses (keeping one
// smaller model as a reserve), and the store's record of the current disk
// shortage that the hub and the status document show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool/models/disk_budget.hpp"
#include "pool/models/store.hpp"
#include "protocol/catalog.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::node::pool::models {

using protocol::DiskShortage;

// ---- The shortage record (one per store, absent at start) -----------------------

void set_disk_shortage(ModelStore& store, std::optional<DiskShortage> shortage);
std::optional<DiskShortage> read_disk_shortage(const ModelStore& store);
// Sets `over_link` of a present record; nothing when there is none.
void mark_disk_need_over_link(ModelStore& store);

// ---- Planning and removal -----------------------------------------------------------

// True when the model's missing files fit (after links from verified copies)
// or room was made by removing the other model folders (when
// `removals_allowed`); false when they do not fit: the shortage record is
// then set. Blocking file work: run it on the blocking pool.
bool make_room_for_model(ModelStore& store, const protocol::ModelSpec& model,
                         bool removals_allowed);

// The folder kept as a reserve besides `keep`: the largest complete, non-empty
// other folder that fits the budget beside the kept one (no bound without a
// budget); of equal sizes the later in scan order. Its index in `scan`.
std::optional<std::size_t> choose_reserve(const std::vector<ScannedModel>& scan,
                                          std::string_view keep,
                                          std::optional<std::uint64_t> budget);

// Removes every model folder but `keep` and the reserve; the removed entries
// in the order of removal. Blocking file work.
std::vector<ScannedModel> remove_unused_models(ModelStore& store, std::string_view keep);

}  // namespace velnor::node::pool::models
