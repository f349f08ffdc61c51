// The RPC tensor index of a local model file (a part): tensor hash → byte
// range for every tensor above 10 MiB, kept in an "rpcidx" file beside the
// part so that a part is hashed once, not on every role start.
//
// The rpcidx file: "VELRPCI1", the part's size and modification second when
// it was built, the entry count, then (hash, offset, length) per entry; all
// numbers u64 little-endian, 32 + 24 × count bytes in all. A file whose size
// or second no longer match its part, or that is damaged, is rebuilt.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool::seed {

namespace fs = std::filesystem;

struct TensorRange {
    std::uint64_t offset = 0;  // absolute, in the part file
    std::uint64_t len = 0;
    bool operator==(const TensorRange&) const = default;
};

// Tensor hash → range, for one part file.
using RpcTensorMap = std::unordered_map<std::uint64_t, TensorRange>;

// A worker's local parts with their maps, and the engine's RPC tensor cache
// folder. Read-only once built.
struct LocalTensorIndex {
    std::vector<std::pair<fs::path, RpcTensorMap>> parts;
    fs::path cache_dir;
};

// "<stem>.rpcidx" beside the part ("model.gguf" → "model.rpcidx"; "model" →
// "model.rpcidx").
fs::path rpc_index_path(const fs::path& part);

// The part's map from its rpcidx file when that is current, else built with
// hash_large_tensors and written (temporary file, then rename), logging
// "RPC tensor index built". A build that `stop` ends writes and logs
// nothing. Blocking.
Result<RpcTensorMap, platform::IoError> load_or_build_rpc_index(
    const fs::path& part, const std::atomic<bool>* stop = nullptr);

// Hashes the tensors above `min_size` bytes of the part; Interrupted
// "stopped" within one read buffer once `stop` is raised. Blocking.
Result<RpcTensorMap, platform::IoError> hash_large_tensors(const fs::path& part,
                                                           std::uint64_t min_size,
                                                           const std::atomic<bool>* stop = nullptr);

// The entries of an rpcidx file whose header was checked: `count` entries
// of 24 bytes from offset 32 of `bytes`.
RpcTensorMap collect_rpc_index_map(std::string_view bytes, std::uint64_t count);

// The maps of the parts (a part that fails is left out with the warning "No
// tensor index for this part; its tensors come over the link"); the last
// error when every part failed. Once `stop` is raised the build ends with
// Interrupted "stopped", without a warning and without the parts left.
// Blocking.
Result<LocalTensorIndex, platform::IoError> index_local_parts(
    const std::vector<fs::path>& parts, const fs::path& cache_dir,
    const std::atomic<bool>* stop = nullptr);

// Copies the tensor from the first part that holds it into the cache folder
// under its hash name (through "<hash name>.part"): the new file's path;
// none when no part holds it or the cache file is already there. Blocking.
Result<std::optional<fs::path>, platform::IoError> copy_tensor_from_local_part(
    const LocalTensorIndex& index, std::uint64_t hash);

}  // namespace velnor::node::pool::seed
