// The shard index: the signed per-tensor table of contents of one GGUF model
// file. For every tensor it gives the byte range, the SHA-256 and the FNV-1a
// tensor hash; for the header its length and SHA-256. It lives beside the
// model file on the model source as "<file>.shards.json" (compact JSON) and
// "<file>.shards.json.sig" (the release key's Ed25519 signature over exactly
// those bytes, 128 lower-case hexadecimal digits and a line feed).
//
// Also here: the pieces of a share (byte ranges of a model file fetched into
// a local file) and the small functions over them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json_map.hpp"

namespace velnor::node::pool::seed {

namespace fs = std::filesystem;

struct ShardEntry {
    std::string h;        // tensor hash name, 16 lower-case hexadecimal digits
    std::uint64_t o = 0;  // absolute offset in the model file
    std::uint64_t n = 0;  // byte length, above 0
    std::string s;        // SHA-256 of the bytes, 64 lower-case hexadecimal digits
    std::string t;        // tensor name; empty when absent
    bool operator==(const ShardEntry&) const = default;
};

struct ShardIndex {
    std::string file;  // the model file's name (not a path)
    std::uint64_t bytes = 0;
    std::vector<ShardEntry> tensors;  // in the order of the tensor descriptions
    std::uint64_t header_len = 0;     // smallest `o`, or `bytes` without tensors; 0 when absent
    std::string header_sha;           // SHA-256 of bytes [0, header_len); empty when absent
    bool operator==(const ShardIndex&) const = default;
};

// Hashes every tensor of the file at `path` (one 8 MiB buffer, both digests
// from each chunk) and its header. `file_name` becomes `file` unchanged.
Result<ShardIndex, platform::IoError> build_shard_index(const fs::path& path,
                                                        std::string file_name);

// The compact JSON form: no white space, keys in the order of the fields.
std::string write_shard_index(const ShardIndex& index);

// Reads the JSON form: keys in any order, unknown keys skipped, "file",
// "bytes", "tensors" and "h", "o", "n", "s" required, an index or entry also
// as an array of its five values, nothing but white space after the top
// level. An entry with `n` = 0 or whose range does not fit in `bytes`, or
// more entries than kMaxModelTensors, make the whole index unreadable.
Result<ShardIndex, json::Error> read_shard_index(std::string_view text);
json::ReadStatus from_json(const json::Value& v, ShardEntry& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, ShardIndex& out, json::ReadContext& ctx);

// The signature file's text for the index's bytes: 128 lower-case
// hexadecimal digits and a line feed.
std::string sign_shard_index(const crypto::Ed25519Seed& release_secret, std::string_view json);

// ---- Share pieces ----------------------------------------------------------

// One byte range of a model file that a share needs.
struct SharePiece {
    fs::path path;    // the local file that receives the piece at `offset`
    std::string url;  // the model file's source
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::string sha256;  // expected, 64 lower-case hexadecimal digits
    bool operator==(const SharePiece&) const = default;
};

// The share folder of a model: "shard" in the model's folder in the models
// folder; none when the id is not one plain path component.
std::optional<fs::path> shard_dir_path(const fs::path& models_dir, std::string_view model_id);

// "<final component of path> <offset>", as kept in a share's "have.txt".
std::string part_key(const fs::path& piece_path, std::uint64_t offset);

// The bytes of the pieces whose key is in `present`.
std::uint64_t count_present_parts(std::span<const SharePiece> pieces,
                                  const std::set<std::string>& present);

// The pieces whose key is not in `present`, order kept.
std::vector<SharePiece> drop_present_pieces(std::vector<SharePiece> pieces,
                                            const std::set<std::string>& present);

}  // namespace velnor::node::pool::seed
