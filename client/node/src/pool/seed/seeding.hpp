// Seeding a worker engine's RPC tensor cache: before a tensor announcement
// (by hash) reaches the engine, the file named by that hash is put into the
// engine's cache folder, copied from a local part or fetched by a range
// request from the model's source and checked against the signed shard index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "pool/seed/path_locks.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/rpc_index.hpp"
#include "pool/seed/shard_index.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::seed {

namespace fs = std::filesystem;

// One tensor the worker may fetch from the model's source.
struct RemoteTensor {
    std::string url;  // the whole model file, answering range requests
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::string sha256;  // compared with a lower-case digest byte for byte
    bool operator==(const RemoteTensor&) const = default;
};

struct SeedTable {
    fs::path dir;  // the model's share folder: verified copies kept by hash name
    std::shared_ptr<const RangeClient> client;
    std::unordered_map<std::uint64_t, RemoteTensor> tensors;
    // The locks of the files written into `dir`: the session's, so that a
    // prefetch and a role writing the same share wait for each other.
    std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
};

// The seeding context of one worker role; read-only once built, shared by
// the role, its links, its prefetch and the seedings in flight.
struct SeedContext {
    LocalTensorIndex local;
    std::shared_ptr<const SeedTable> table;  // null: nothing comes from the network
    // The locks of the cache files; the session's, as the table's.
    std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
};

// The table over the files' indexes in order; a later entry with the same
// hash replaces an earlier one, an entry whose `h` is not hexadecimal is
// skipped.
SeedTable build_seed_table(fs::path share_dir, std::shared_ptr<const RangeClient> client,
                           std::span<const std::pair<std::string, ShardIndex>> files,
                           std::shared_ptr<PathLocks> locks);

fs::path cache_file_path(const SeedContext& ctx, std::uint64_t hash);

struct LocalTensor {
    fs::path part;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool operator==(const LocalTensor&) const = default;
};
std::optional<LocalTensor> find_local_tensor(const LocalTensorIndex& index, std::uint64_t hash);

// The bytes seeding the hash brings: the first local part's length, else the
// table's, else 0.
std::uint64_t seeded_tensor_len(const SeedContext& ctx, std::uint64_t hash);

// The length of every tensor the context can seed, by hash: the local
// parts' entries (the first part that holds a hash wins), then the table's
// for the hashes no part holds. As seeded_tensor_len gives them.
std::unordered_map<std::uint64_t, std::uint64_t> seedable_tensor_lengths(const SeedContext& ctx);

// A file path, nothing, or an error.
using SeedOutcome = Result<std::optional<fs::path>, platform::IoError>;

// Puts the tensor into the cache folder. A path: this call created the
// cache file (the caller deletes it once the engine has read it). Nothing:
// nothing to do, or nothing to seed from.
boost::asio::awaitable<SeedOutcome> seed_tensor_to_cache(std::shared_ptr<const SeedContext> ctx,
                                                         std::uint64_t hash);

// Fetches the tensor into the share folder and checks it against the index:
// the kept copy's path; nothing when the table does not hold the hash.
// "a fetched tensor does not match its signed index" (InvalidData, not
// retried); "{url}: HTTP {status}" after the last refused attempt.
boost::asio::awaitable<SeedOutcome> fetch_tensor_to_cache(std::shared_ptr<const SeedTable> table,
                                                          std::uint64_t hash);

}  // namespace velnor::node::pool::seed
