// Copies of a model file that are already on this disk: the file's own path
// in its model folder, a path the pool configuration names, an Ollama blob,
// or a verified copy in another model's folder that a hard link can share.
// A copy is trusted from the verification cache while the cache's entry
// holds, and hashed in full otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/store.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::models {

// The first present candidate: the configured path (single-file models
// only), the file's own path, the Ollama blob "sha256-<digest>" (single-file
// models only). Present: a regular file (links followed) of the catalog size.
std::optional<std::filesystem::path> existing_copies_of_file(const ModelStore& store,
                                                             const protocol::ModelSpec& model,
                                                             const protocol::ModelFile& file);

// Makes the file's own path a hard link to a verified copy of the same
// digest and size inside the models folder whose size and modification time
// still match its cache entry, and records the link with a copy of that
// entry. The own path when linked; nothing otherwise.
std::optional<std::filesystem::path> link_shared_model_file(ModelStore& store,
                                                            const protocol::ModelSpec& model,
                                                            const protocol::ModelFile& file);

// The path of a copy that is present (or was linked) and that the cache
// trusts or a full hash has just confirmed; nothing when there is no copy or
// its digest is wrong. Hashing runs on the blocking pool.
boost::asio::awaitable<Result<std::optional<std::filesystem::path>, ModelFetchError>>
verify_model_file(std::shared_ptr<ModelStore> store, protocol::ModelSpec model,
                  protocol::ModelFile file);

struct Availability {
    std::uint64_t missing = 0;  // bytes neither present nor shareable
    bool fits = true;           // those bytes pass the room check

    bool operator==(const Availability&) const = default;
};

// Without fetching: the bytes of the model that would have to be
// downloaded, and whether they fit the disk budget.
Availability model_files_available(ModelStore& store, const protocol::ModelSpec& model);

}  // namespace velnor::node::pool::models
