/*
 * Puts a tensor, named by its hash, into the cache folder: copied from a local part when one holds
 * it, else fetched over HTTP into the share folder and linked or copied from there.
 * seed_tensor_to_cache leads, and calls fetch_tensor_to_cache for a remote tensor; fetch_into then
 * makes the attempts, each with a new TensorSink that writes and hashes on the blocking thread.
 * Blocking jobs carry the path's hold, so the lock outlasts a dropped wait. An outcome is a path,
 * none when there was nothing to do, or an error.
 */
#include "pool/seed/seeding.hpp"

#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "pool/models/attempt_rules.hpp"
#include "protocol/crypto.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::seed {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using platform::IoError;
using platform::IoErrorKind;

constexpr std::string_view kMoreBytes = "more bytes than the range";
constexpr std::string_view kTensorMismatch = "a fetched tensor does not match its signed index";
constexpr std::string_view kFetchFailed = "fetch failed";

IoError other_error(std::string text) {
    return platform::io_error(IoErrorKind::Other, std::move(text));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A cancelled wait throws, which leaves the retry loop instead of starting the next attempt early.
awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- The body of one tensor fetch ---------------------------------------------

// Streams a 206 body into the temporary file and hashes it as it arrives,
// so a large tensor never sits in memory. Runs on the transfer's blocking
// thread; read by the fetch once the transfer has ended.
class TensorSink final : public RangeSink {
  public:
    TensorSink(fs::path temp, std::uint64_t len, PathHoldPtr hold)
        : temp_(std::move(temp)), len_(len), hold_(std::move(hold)) {}

    bool on_body(std::string_view chunk) override {
        // The file is made on the first chunk, so a refused request leaves the temporary name
        // untouched.
        if (!file_) {
            auto created = platform::create_file_write(temp_);
            if (!created) {
                file_error_ = std::move(created).error();
                return false;
            }
            file_ = std::move(created).value();
        }
        count_ += chunk.size();
        // Checked before the write: with len_ 100 and 90 bytes in, a chunk of 20 makes 110 and
        // none of it reaches the file.
        if (count_ > len_) {
            // Read up to one byte past the range and no further.
            body_error_ = std::string(kMoreBytes);
            return false;
        }
        fnv_.update(chunk);
        sha_.update(chunk);
        if (auto written = platform::write_all_to(file_, chunk); !written) {
            file_error_ = std::move(written).error();
            return false;
        }
        return true;
    }

    // Flushes the temporary file to the disk and closes it. Blocking.
    Status<IoError> finish() {
        if (!file_)
            return Ok{};
        if (auto synced = platform::sync_fd(file_); !synced)
            return synced;
        return platform::close_file(file_);
    }

    const std::optional<IoError>& file_error() const { return file_error_; }
    const std::optional<std::string>& body_error() const { return body_error_; }
    // The checks of the whole body against the signed index.
    bool matches(std::uint64_t hash, const std::string& sha256) {
        // The digest is finished only when length and FNV agree. It is compared as text, so the
        // index must spell it just as hex_encode does.
        return count_ == len_ && fnv_.value() == hash &&
               crypto::hex_encode(sha_.finish()) == sha256;
    }

  private:
    fs::path temp_;
    std::uint64_t len_;
    // Not read here: it keeps the path locked for as long as a transfer still holds this sink,
    // even after the fetch has gone.
    PathHoldPtr hold_;
    platform::OwnedFd file_;
    std::uint64_t count_ = 0;
    Fnv1a64 fnv_;
    crypto::Sha256 sha_;
    std::optional<IoError> file_error_;
    std::optional<std::string> body_error_;
};

// The task failure of a blocking job as an outcome; a dropped wait (the
// caller's cancellation) goes on unwinding.
IoError blocking_failure(const std::exception& e) {
    // The bare throw passes on the exception being handled, so this may be called only from inside
    // a catch block.
    if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e);
        s != nullptr && s->code() == asio::error::operation_aborted)
        throw;
    return other_error(e.what());
}

// The client and `tensor` are used by reference across suspensions; the shared table kept in this
// frame is what holds both alive, so `tensor` has to be an entry of that table.
awaitable<SeedOutcome> fetch_into(std::shared_ptr<const SeedTable> table, std::uint64_t hash,
                                  const RemoteTensor& tensor, PathHoldPtr hold, fs::path target) {
    const RangeClient& client = *table->client;
    const fs::path temp = fs::path(target) += ".part";
    std::optional<IoError> last_error;
    for (int attempt = 0; attempt < client.attempts; ++attempt) {
        co_await pause(retry_wait(client, attempt));
        auto sink = std::make_shared<TensorSink>(temp, tensor.len, hold);
        const RangeAnswer answer =
            co_await range_get(client, tensor.url, tensor.offset, tensor.len, sink);
        // Comes before the answer's kind, since a sink that stopped over a disk error would
        // otherwise count as Stopped and be downloaded again.
        if (sink->file_error()) {
            remove_quietly(temp);
            co_return Err(*sink->file_error());
        }
        switch (answer.kind) {
            case RangeAnswer::Kind::Status:
                // Any status but 206 costs one attempt, a 404 as much as a 503.
                last_error = other_error(
                    fmt::format("{}: {}", tensor.url, models::http_status_text(answer.status)));
                continue;
            case RangeAnswer::Kind::Failed:
                last_error = other_error(answer.error);
                continue;
            case RangeAnswer::Kind::Stopped:
                last_error = other_error(sink->body_error().value_or(std::string(kFetchFailed)));
                continue;
            case RangeAnswer::Kind::Completed:
                break;
        }
        auto finish = [sink, hold] { return sink->finish(); };
        auto finishing = runtime::run_blocking(std::move(finish));
        Status<IoError> flushed = Ok{};
        try {
            flushed = co_await std::move(finishing);
        } catch (const std::exception& e) {
            flushed = Err(blocking_failure(e));
        }
        if (!flushed) {
            remove_quietly(temp);
            co_return Err(std::move(flushed).error());
        }
        // Final, with no further attempt. A 206 body that ended short lands here too, because its
        // count misses len.
        if (!sink->matches(hash, tensor.sha256)) {
            remove_quietly(temp);
            co_return Err(
                platform::io_error(IoErrorKind::InvalidData, std::string(kTensorMismatch)));
        }
        std::error_code ec;
        // The bytes are flushed, closed and checked by now, and the temporary name lies in the
        // same folder, so the rename puts a whole file in place, replacing one of another length.
        fs::rename(temp, target, ec);
        if (ec)
            co_return Err(platform::io_error_from_code(ec));
        co_return std::optional<fs::path>(target);
    }
    // Reached once the attempts are used up; the last reason is the one reported. The fallback
    // text serves only a client whose attempts is 0 or less, where the loop never ran.
    remove_quietly(temp);
    co_return Err(last_error.value_or(other_error(std::string(kFetchFailed))));
}

// Copies the kept copy into the cache through a temporary file, so the hash
// name never holds a partial copy. Blocking.
Status<IoError> copy_into_cache(const fs::path& kept, const fs::path& cache_path) {
    const fs::path temp = fs::path(cache_path) += ".part";
    std::error_code ec;
    // Overwriting matters: a .part left by a broken-off run would otherwise fail each later copy.
    fs::copy_file(kept, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temp, cache_path, ec);
    if (ec) {
        remove_quietly(temp);
        return Err(platform::io_error_from_code(ec));
    }
    return Ok{};
}

}  // namespace

SeedTable build_seed_table(fs::path share_dir, std::shared_ptr<const RangeClient> client,
                           std::span<const std::pair<std::string, ShardIndex>> files,
                           std::shared_ptr<PathLocks> locks) {
    SeedTable table{std::move(share_dir), std::move(client), {}, std::move(locks)};
    for (const auto& [url, index] : files) {
        for (const ShardEntry& entry : index.tensors) {
            const std::optional<std::uint64_t> hash = parse_tensor_hash(entry.h);
            if (!hash)
                continue;
            // A hash listed twice keeps its last entry, so the order of files decides which URL is
            // used.
            table.tensors.insert_or_assign(*hash, RemoteTensor{url, entry.o, entry.n, entry.s});
        }
    }
    return table;
}

fs::path cache_file_path(const SeedContext& ctx, std::uint64_t hash) {
    return ctx.local.cache_dir / tensor_hash_name(hash);
}

// Takes the first part that has the hash, in the order copy_tensor_from_local_part uses, so the
// range found is the one that would be copied.
std::optional<LocalTensor> find_local_tensor(const LocalTensorIndex& index, std::uint64_t hash) {
    for (const auto& [part, map] : index.parts) {
        if (const auto it = map.find(hash); it != map.end())
            return LocalTensor{part, it->second.offset, it->second.len};
    }
    return std::nullopt;
}

// Local parts come before the table, as when seeding; 0 means neither knows the hash.
std::uint64_t seeded_tensor_len(const SeedContext& ctx, std::uint64_t hash) {
    if (const auto local = find_local_tensor(ctx.local, hash))
        return local->len;
    if (ctx.table) {
        if (const auto it = ctx.table->tensors.find(hash); it != ctx.table->tensors.end())
            return it->second.len;
    }
    return 0;
}

// try_emplace keeps the first length seen, which gives the order of seeded_tensor_len: a hash with
// 20 bytes in a part and 30 in the table yields 20.
std::unordered_map<std::uint64_t, std::uint64_t> seedable_tensor_lengths(const SeedContext& ctx) {
    std::unordered_map<std::uint64_t, std::uint64_t> lengths;
    for (const auto& [part, map] : ctx.local.parts) {
        for (const auto& [hash, range] : map)
            lengths.try_emplace(hash, range.len);
    }
    if (ctx.table) {
        for (const auto& [hash, tensor] : ctx.table->tensors)
            lengths.try_emplace(hash, tensor.len);
    }
    return lengths;
}

awaitable<SeedOutcome> seed_tensor_to_cache(std::shared_ptr<const SeedContext> ctx,
                                            std::uint64_t hash) {
    const fs::path cache_path = cache_file_path(*ctx, hash);
    // Taken before the cache is looked at, so of two tasks after one tensor the later finds the
    // file the first one made and returns none. It stays held while the fetch below waits for the
    // "tensor" lock; code taking the two the other way round could deadlock.
    PathHoldPtr hold = co_await hold_path(ctx->locks, "cache", cache_path);

    if (find_local_tensor(ctx->local, hash) || !ctx->table) {
        // Nothing is fetched here, even when no part holds the tensor.
        auto copy = [ctx, hash, hold] { return copy_tensor_from_local_part(ctx->local, hash); };
        auto copying = runtime::run_blocking(std::move(copy));
        try {
            co_return co_await std::move(copying);
        } catch (const std::exception& e) {
            co_return Err(blocking_failure(e));
        }
    }

    if (platform::file_metadata(cache_path))
        co_return std::optional<fs::path>{};  // whatever is there, it is not ours to touch

    SeedOutcome fetched = co_await fetch_tensor_to_cache(ctx->table, hash);
    if (!fetched || !*fetched)
        co_return fetched;
    const fs::path kept = **fetched;

    std::error_code ec;
    fs::create_directories(ctx->local.cache_dir, ec);
    if (ec)
        co_return Err(platform::io_error_from_code(ec));
    // A link takes no space for a second copy, but both names then share one file, so a write
    // through either would show in both.
    if (platform::hard_link(kept, cache_path))
        co_return std::optional<fs::path>(cache_path);
    // Most likely the share and the cache lie on different volumes.
    auto copy = [kept, cache_path, hold] { return copy_into_cache(kept, cache_path); };
    auto copying = runtime::run_blocking(std::move(copy));
    Status<IoError> copied = Ok{};
    try {
        copied = co_await std::move(copying);
    } catch (const std::exception& e) {
        copied = Err(blocking_failure(e));
    }
    if (!copied)
        co_return Err(std::move(copied).error());
    co_return std::optional<fs::path>(cache_path);
}

awaitable<SeedOutcome> fetch_tensor_to_cache(std::shared_ptr<const SeedTable> table,
                                             std::uint64_t hash) {
    const auto it = table->tensors.find(hash);
    if (it == table->tensors.end())
        co_return std::optional<fs::path>{};
    const RemoteTensor& tensor = it->second;
    const fs::path target = table->dir / tensor_hash_name(hash);

    PathHoldPtr hold = co_await hold_path(table->locks, "tensor", target);
    // Only a verified body is ever renamed to the hash name, so its length
    // is enough to know it.
    if (auto meta = platform::file_metadata(target); meta && meta->size == tensor.len)
        co_return std::optional<fs::path>(target);

    std::error_code ec;
    fs::create_directories(table->dir, ec);
    if (ec)
        co_return Err(platform::io_error_from_code(ec));
    // The hold moves along, so the path stays locked until the rename is done.
    co_return co_await fetch_into(table, hash, tensor, std::move(hold), target);
}

}  // namespace velnor::node::pool::seed
