// The header of a GGUF model file, read far enough to list every tensor
// with its absolute byte range in the file. Tensor data is never read.
//
// Everything read from the file (lengths, counts, offsets) is checked
// against the file's length before it sizes anything, so a damaged or
// hostile file gives an error, never a huge allocation or a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool::seed {

namespace fs = std::filesystem;

// Tensors of at most this many bytes are not worth announcing by hash: the
// RPC tensor index lists only larger ones.
inline constexpr std::uint64_t kRpcMinTensorBytes = 10'485'760;

// More tensors than any model file has (the largest have a few thousand).
// Lists read from outside input are sized no larger up front, and a signed
// shard index with more entries is refused.
inline constexpr std::uint64_t kMaxModelTensors = 65'536;

// One tensor of a GGUF file.
struct TensorSpan {
    std::string name;          // invalid UTF-8 replaced by U+FFFD
    std::uint64_t offset = 0;  // absolute offset of its first byte in the file
    std::uint64_t size = 0;    // byte length
    bool operator==(const TensorSpan&) const = default;
};

// What the reader learned besides the tensors (tests and tools show it).
struct GgufHeader {
    std::uint32_t version = 0;
    std::uint64_t alignment = 32;
    std::uint64_t tensor_count = 0;  // descriptions in the file, kept or not
    std::uint64_t kv_count = 0;
    std::uint64_t data_start = 0;     // end of the descriptions, rounded up
    std::vector<TensorSpan> tensors;  // the kept ones, in description order
};

// Elements per block and bytes per block of a ggml tensor type.
struct BlockLayout {
    std::uint32_t elements = 0;
    std::uint32_t bytes = 0;
    bool operator==(const BlockLayout&) const = default;
};

// The layout of a known tensor type id; none for an unknown one.
std::optional<BlockLayout> gguf_type_layout(std::uint32_t type_id);

// Reads the header of the file at `path`. A tensor is kept when its type is
// known, its element count fills whole blocks, its size is above `min_size`
// and it lies inside the file; others are left out silently. Errors (kind
// InvalidData) carry exactly one of: "not a GGUF file", "GGUF v1 is not
// supported", "unknown GGUF value type", "string too long", "bad
// general.alignment", "tensor with more than 8 dims", "tensor too large",
// "overlapping tensors" when the byte ranges of two tensors that lie inside
// the file share a byte (whatever `min_size`), or "GGUF arrays nested too
// deeply" for metadata arrays nested more than 64 deep; a file that ends
// early gives an UnexpectedEof error.
Result<GgufHeader, platform::IoError> read_gguf_header(const fs::path& path,
                                                       std::uint64_t min_size);
// The same over bytes in memory, taken as the whole file.
Result<GgufHeader, platform::IoError> read_gguf_header_bytes(std::string_view bytes,
                                                             std::uint64_t min_size);

// The kept tensors of read_gguf_header.
Result<std::vector<TensorSpan>, platform::IoError> parse_gguf_header(const fs::path& path,
                                                                     std::uint64_t min_size);

// The transformer layer a tensor belongs to by its name: "blk.12.ffn_up.weight"
// gives 12, "blk.007.attn_q.weight" 7, "output.weight" none.
std::optional<std::uint32_t> layer_of_tensor(std::string_view name);

}  // namespace velnor::node::pool::seed
