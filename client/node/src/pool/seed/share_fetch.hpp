// Fetching a share of a model as byte ranges of its files, each checked
// against the file's signed shard index: pieces written in place into a
// share file, tensors kept in the share folder ahead of the head's
// announcements, and the index itself from the model mirror.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "pool/models/sources.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/shard_index.hpp"
#include "protocol/catalog.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool::seed {

namespace fs = std::filesystem;

// Fetches in flight at once, for pieces and for tensors.
inline constexpr std::size_t kFetchesInFlight = 4;

// A piece written into its file.
struct PieceDone {
    fs::path path;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool operator==(const PieceDone&) const = default;
};

// Fetches one piece (206 only, 3 attempts), checks its length and SHA-256
// ("a fetched piece does not match its signed index", not retried) and writes
// it at its offset into the existing file.
boost::asio::awaitable<Result<PieceDone, platform::IoError>> fetch_share_piece(
    std::shared_ptr<const RangeClient> client, SharePiece piece);

// Writes `bytes` at `offset` of the existing file (neither created nor
// truncated) and flushes them to the disk. Blocking.
Status<platform::IoError> write_chunk_at(const fs::path& path, std::string_view bytes,
                                         std::uint64_t offset);

// Runs fetch_share_piece over `pieces`, at most 4 in flight, handing each
// result to `on_done` as it finishes. When `on_done` returns false no new
// piece starts and the fetches in flight are dropped.
boost::asio::awaitable<void> fetch_share_pieces(
    std::shared_ptr<const RangeClient> client, std::vector<SharePiece> pieces,
    std::function<bool(const Result<PieceDone, platform::IoError>&)> on_done);

// Runs fetch_tensor_to_cache over `hashes` with the context's table, at most
// 4 in flight, handing (hash, outcome) to `on_done` as each finishes.
boost::asio::awaitable<void> prefetch_tensors_driver(
    std::shared_ptr<const SeedContext> ctx, std::vector<std::uint64_t> hashes,
    std::function<void(std::uint64_t, const SeedOutcome&)> on_done);

// Progress of a prefetch: bytes done and the total, sent once at the start
// and after every finished fetch (the role start turns it into the role's
// "downloading" engine event).
using PrefetchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Fills the share folder with the worker's tensors ahead of the head's
// announcements: the bytes done, or none when `cancel` fired first (no
// further progress is sent then). A failed tensor logs "Prefetching a tensor
// failed; the head's request fetches it" and the others go on.
boost::asio::awaitable<std::optional<std::uint64_t>> prefetch_share_tensors(
    std::shared_ptr<const SeedContext> ctx, std::vector<std::uint64_t> hashes,
    PrefetchProgress progress, runtime::CancellationToken cancel);

// ---- The signed shard index ------------------------------------------------------

// The limits of one request for a small document (an index or its
// signature).
struct DocumentLimits {
    // Zero: the transfer library's own, never more than `whole`.
    std::chrono::milliseconds connect{0};
    // Connecting, sending and the whole answer; zero: none.
    std::chrono::milliseconds whole{0};
};

// One GET of `url`: the body of a 2xx answer read whole; otherwise the text
// of what failed (no answer, another status, a body that broke off or is
// too large). No retries.
boost::asio::awaitable<Result<std::string, std::string>> fetch_small_document(DocumentLimits limits,
                                                                              std::string url);

// Why a shard index was not taken, and the text of what failed.
struct ShardIndexRefusal {
    enum class Kind {
        Fetch,       // a document could not be fetched
        Signature,   // the signature does not verify
        Unreadable,  // the document is not a shard index
        OtherFile,   // the index describes another file or size
    };
    Kind kind = Kind::Fetch;
    std::string error;
};

// The index at "<mirror_url>.shards.json", its signature fetched after it
// from "<mirror_url>.shards.json.sig", checked with `release_key_hex` and
// against the file's name and size. Logs nothing.
boost::asio::awaitable<Result<ShardIndex, ShardIndexRefusal>> fetch_checked_shard_index(
    DocumentLimits limits, std::string mirror_url, protocol::ModelFile file,
    std::string release_key_hex);

// The signed shard index of a catalog file from the file's first source on
// the model mirror ("<url>.shards.json" and "<url>.shards.json.sig"),
// checked with the release key `release_key_hex` and against the file's
// name and size; none (logged) when it is missing, unsigned or foreign, and
// the caller fetches the whole file.
boost::asio::awaitable<std::optional<ShardIndex>> fetch_shard_index(
    std::shared_ptr<const RangeClient> client, const models::SourceHosts& hosts,
    protocol::ModelFile file, std::string release_key_hex);

}  // namespace velnor::node::pool::seed
