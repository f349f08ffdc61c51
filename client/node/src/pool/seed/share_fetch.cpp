#include "pool/seed/share_fetch.hpp"

namespace velnor::node::pool::seed {
boost::asio::awaitable<Result<PieceDone, platform::IoError>> fetch_share_piece(
    std::shared_ptr<const RangeClient>, SharePiece) {
    co_return Err(platform::io_error(platform::IoErrorKind::Unsupported, "not built"));
}
Status<platform::IoError> write_chunk_at(const fs::path&, std::string_view, std::uint64_t) {
    return Err(platform::io_error(platform::IoErrorKind::Unsupported, "not built"));
}
boost::asio::awaitable<void> fetch_share_pieces(
    std::shared_ptr<const RangeClient>, std::vector<SharePiece>,
    std::function<bool(const Result<PieceDone, platform::IoError>&)>) {
    co_return;
}
boost::asio::awaitable<void> prefetch_tensors_driver(
    std::shared_ptr<const SeedContext>, std::vector<std::uint64_t>,
    std::function<void(std::uint64_t, const SeedOutcome&)>) {
    co_return;
}
boost::asio::awaitable<std::optional<std::uint64_t>> prefetch_share_tensors(
    std::shared_ptr<const SeedContext>, std::vector<std::uint64_t>, PrefetchProgress,
    runtime::CancellationToken) {
    co_return std::uint64_t{0};
}
boost::asio::awaitable<std::optional<ShardIndex>> fetch_shard_index(
    std::shared_ptr<const RangeClient>, const models::SourceHosts&, protocol::ModelFile,
    std::string) {
    co_return std::nullopt;
}
}  // namespace velnor::node::pool::seed
