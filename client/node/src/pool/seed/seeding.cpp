#include "pool/seed/seeding.hpp"

namespace velnor::node::pool::seed {
SeedTable build_seed_table(fs::path share_dir, std::shared_ptr<const RangeClient> client,
                           std::span<const std::pair<std::string, ShardIndex>>) {
    return SeedTable{std::move(share_dir), std::move(client), {}};
}
fs::path cache_file_path(const SeedContext& ctx, std::uint64_t hash) {
    return ctx.local.cache_dir / tensor_hash_name(hash);
}
std::optional<LocalTensor> find_local_tensor(const LocalTensorIndex&, std::uint64_t) {
    return std::nullopt;
}
std::uint64_t seeded_tensor_len(const SeedContext&, std::uint64_t) {
    return 0;
}
boost::asio::awaitable<SeedOutcome> seed_tensor_to_cache(std::shared_ptr<const SeedContext>,
                                                         std::uint64_t) {
    co_return std::optional<fs::path>{};
}
boost::asio::awaitable<SeedOutcome> fetch_tensor_to_cache(std::shared_ptr<const SeedTable>,
                                                          std::uint64_t) {
    co_return std::optional<fs::path>{};
}
}  // namespace velnor::node::pool::seed
