#include "pool/seed/shard_index.hpp"

namespace velnor::node::pool::seed {
Result<ShardIndex, platform::IoError> build_shard_index(const fs::path&, std::string) {
    return Err(platform::io_error(platform::IoErrorKind::Unsupported, "not built"));
}
std::string write_shard_index(const ShardIndex&) {
    return {};
}
Result<ShardIndex, json::Error> read_shard_index(std::string_view) {
    return Err(json::data_error("not built"));
}
json::ReadStatus from_json(const json::Value&, ShardEntry&, json::ReadContext&) {
    return Err(json::data_error("not built"));
}
json::ReadStatus from_json(const json::Value&, ShardIndex&, json::ReadContext&) {
    return Err(json::data_error("not built"));
}
std::string sign_shard_index(const crypto::Ed25519Seed&, std::string_view) {
    return {};
}
std::optional<fs::path> shard_dir_path(const fs::path&, std::string_view) {
    return std::nullopt;
}
std::string part_key(const fs::path&, std::uint64_t) {
    return {};
}
std::uint64_t count_present_parts(std::span<const SharePiece>, const std::set<std::string>&) {
    return 0;
}
std::vector<SharePiece> drop_present_pieces(std::vector<SharePiece> pieces,
                                            const std::set<std::string>&) {
    return pieces;
}
}  // namespace velnor::node::pool::seed
