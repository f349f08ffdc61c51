/*
 * Collects the checked shard index of each file of a model, one file after another, and hands them
 * back only as a complete set. For each file it picks the mirror's address, has the seed code
 * fetch and check the index, and stores the two as a pair. The first failure ends the loop and
 * drops the pairs gathered so far, so a caller can take an absent result as the sign to use
 * another route.
 */
#include "pool/roles/shard_index_fetch.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "pool/seed/share_fetch.hpp"
#include "pool/session/assignment_state.hpp"

namespace velnor::node::pool::roles {

namespace {

// Each request, connecting included, gives up after this.
constexpr std::chrono::milliseconds kIndexRequestLimit{30'000};

// The first source that lies under the mirror's prefix, compared byte for
// byte; only that one is tried.
const std::string* mirror_url_of(const protocol::ModelFile& file, const std::string& prefix) {
    for (const std::string& url : file.urls)
        if (url.starts_with(prefix))
            return &url;
    return nullptr;
}

}  // namespace

// Both arguments come by value, so they live in the coroutine's frame: file and url point into
// model and must stay valid across the co_await.
boost::asio::awaitable<std::optional<std::vector<ShardedFile>>> fetch_shard_index(
    protocol::ModelSpec model, seed::ShardIndexSource source) {
    using Kind = seed::ShardIndexRefusal::Kind;
    const seed::DocumentLimits limits{.connect = std::chrono::milliseconds{0},
                                      .whole = kIndexRequestLimit};
    std::vector<ShardedFile> indexes;
    indexes.reserve(model.files.size());
    for (const protocol::ModelFile& file : model.files) {
        // An empty prefix would match every source: no mirror is known then.
        const std::string* url =
            source.mirror_prefix.empty() ? nullptr : mirror_url_of(file, source.mirror_prefix);
        if (url == nullptr)
            co_return std::nullopt;
        auto fetching = seed::fetch_checked_shard_index(limits, *url, file, source.release_key_hex);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            const seed::ShardIndexRefusal& refusal = fetched.error();
            if (refusal.kind == Kind::Signature)
                LOG_WARN(kSessionLogTarget,
                         "A shard index fails its signature; using the whole file",
                         log::kv("file", file.name), log::kv("error", refusal.error));
            else if (refusal.kind == Kind::OtherFile)
                LOG_WARN(kSessionLogTarget,
                         "A shard index names another file; using the whole file",
                         log::kv("file", file.name));
            co_return std::nullopt;
        }
        // The pair takes its own copy of the address, since url points into model, which ends with
        // the coroutine.
        indexes.emplace_back(*url, std::move(fetched).value());
    }
    co_return indexes;
}

}  // namespace velnor::node::pool::roles
