/*
 * Downloads checked byte ranges of model files, and the signed indexes that describe such ranges.
 * One bounded runner starts each fetch as a task, collects results over a channel and calls back
 * in finishing order; the piece download and the tensor prefetch both drive it. A piece is held in
 * memory, checked by length and SHA-256, and only then written into a file that must already
 * exist. An index goes through mirror choice, two document downloads and one check; a refusal is
 * logged and yields nothing. File writes, HTTP document requests and index checks run through
 * runtime::run_blocking.
 */
#include "pool/seed/share_fetch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "pool/models/attempt_rules.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::seed {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using platform::IoError;
using platform::IoErrorKind;

constexpr std::string_view kPieceMismatch = "a fetched piece does not match its signed index";
// Used when no attempt ran, as with a client whose `attempts` is 0: the loop then leaves no error
// behind.
constexpr std::string_view kFetchFailed = "fetch failed";

// The signed index is a few hundred bytes per tensor: far below this.
constexpr std::size_t kShardIndexMaxBytes = 64 * 1024 * 1024;
// Applied to each document by itself: the index and its signature get 120 s apiece, 240 s for the
// pair.
constexpr std::chrono::milliseconds kShardIndexTimeout{120'000};

IoError other_error(std::string text) {
    return platform::io_error(IoErrorKind::Other, std::move(text));
}

// Cancellation arrives as a system_error holding operation_aborted. The catch blocks that ask this
// rethrow it, so that an aborted task ends instead of passing for a failed fetch.
bool is_abort(const std::exception& e) {
    const auto* s = dynamic_cast<const boost::system::system_error*>(&e);
    return s != nullptr && s->code() == asio::error::operation_aborted;
}

// A wait of zero or less returns before a timer is made.
awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- At most a few fetches in flight ------------------------------------------

// Aborts the tasks still running when the set goes: a caller that stops
// early, or is dropped itself, drops its fetches in flight.
class InFlight {
  public:
    InFlight() = default;
    // Not copyable: the copy's destructor would abort tasks the first set still waits for.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        for (const runtime::TaskHandle& task : tasks_)
            task.abort();
    }
    // Handles of finished tasks are dropped first, so the list stays near the number of fetches in
    // flight instead of growing with every item of a long run.
    void add(runtime::TaskHandle task) {
        std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
        tasks_.push_back(std::move(task));
    }

  private:
    std::vector<runtime::TaskHandle> tasks_;
};

// What one task sends back. Either `value` or `error` is set, and `index` tells which item it
// belongs to, since results do not come in starting order.
template <typename T>
struct Finished {
    std::size_t index = 0;
    std::optional<T> value;
    std::exception_ptr error;  // a fault of the fetch itself, rethrown to the caller
};

// Sends one message whether the fetch returns a value or throws an ordinary exception. run_bounded
// lowers its count of running tasks once per message, so a fetch that ended silently would leave
// it waiting.
template <typename T>
awaitable<void> run_and_report(std::size_t index, awaitable<T> op,
                               runtime::ChannelSender<Finished<T>> tx) {
    Finished<T> done{index, std::nullopt, nullptr};
    try {
        done.value.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        if (is_abort(e))
            throw;  // aborted by the set: nobody waits for it any more
        done.error = std::current_exception();
    }
    tx.send(std::move(done));
}

// Runs start(0) … start(count - 1), at most kFetchesInFlight at a time, each
// as a task of its own, and hands every result to on_done(index, value) in
// the order they finish. on_done returning false ends the run at once.
template <typename T>
awaitable<void> run_bounded(std::size_t count, std::function<awaitable<T>(std::size_t)> start,
                            std::function<bool(std::size_t, T&)> on_done) {
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = runtime::make_channel<Finished<T>>();
    // Declared after the channel and so destroyed before it: on every way out, by return or by
    // exception, the remaining tasks are told to abort first.
    InFlight in_flight;
    std::size_t next = 0;
    std::size_t running = 0;
    for (;;) {
        // Fills the free places. With a limit of 4 and 10 items, the first pass starts items 0 to
        // 3; after that each result frees one place and the next pass starts one more.
        while (running < kFetchesInFlight && next < count) {
            const std::size_t index = next++;
            in_flight.add(
                runtime::spawn_task(executor, run_and_report<T>(index, start(index), tx), "fetch"));
            ++running;
        }
        // True at once when `count` is 0, otherwise after the last result has been handed over.
        if (running == 0)
            co_return;
        std::optional<Finished<T>> done = co_await rx.recv();
        if (!done)
            co_return;  // cannot happen while `tx` lives here
        --running;
        // A thrown fault ends the whole run, and the fetches still in flight are aborted. An error
        // carried inside `T` is a normal value here and goes to on_done.
        if (done->error)
            std::rethrow_exception(done->error);
        if (!on_done(done->index, *done->value))
            co_return;
    }
}

// ---- Share pieces -------------------------------------------------------------

// Collects a piece's body, at most one byte more than the piece: enough to
// tell a long body from a right one without holding more of it.
class PieceSink final : public RangeSink {
  public:
    explicit PieceSink(std::uint64_t len) : len_(len) {}

    // Returning false stops the transfer. For a piece of 10 bytes with 8 held, `room` is 3: a
    // chunk of 2 completes the piece and reading goes on, while a chunk of 5 is cut to 3, leaving
    // 11 bytes, which the later length check refuses.
    bool on_body(std::string_view chunk) override {
        // The memory is taken with the first body bytes, so an attempt that brings none costs no
        // buffer of the piece's size.
        if (body_.empty())
            body_.reserve(static_cast<std::size_t>(len_) + 1);
        const std::uint64_t room = len_ + 1 - body_.size();
        if (chunk.size() >= room) {
            body_.append(chunk.substr(0, static_cast<std::size_t>(room)));
            return false;
        }
        body_.append(chunk);
        return true;
    }

    std::string& body() { return body_; }

  private:
    std::uint64_t len_;
    std::string body_;
};

}  // namespace

// Only a refused status or a failed transfer leads to another attempt. A body that does not match
// and a write that fails both end the call at once, and after the last attempt its error is
// returned.
awaitable<Result<PieceDone, IoError>> fetch_share_piece(std::shared_ptr<const RangeClient> client,
                                                        SharePiece piece) {
    std::optional<IoError> last_error;
    for (int attempt = 0; attempt < client->attempts; ++attempt) {
        co_await pause(retry_wait(*client, attempt));
        // A new sink for every attempt: bytes left from a broken transfer would otherwise stand in
        // front of the next body.
        auto sink = std::make_shared<PieceSink>(piece.len);
        const RangeAnswer answer =
            co_await range_get(*client, piece.url, piece.offset, piece.len, sink);
        switch (answer.kind) {
            case RangeAnswer::Kind::Status:
                last_error = other_error(models::http_status_text(answer.status));
                continue;
            case RangeAnswer::Kind::Failed:
                last_error = other_error(answer.error);
                continue;
            // These two leave the switch and go on to the check, while the `continue` above starts
            // the next attempt. A stopped body holds `len` + 1 bytes and so cannot pass.
            case RangeAnswer::Kind::Stopped:  // longer than the piece
            case RangeAnswer::Kind::Completed:
                break;
        }
        std::string& body = sink->body();
        // The length is compared first, so a body of the wrong size is refused without being
        // hashed.
        if (body.size() != piece.len || crypto::sha256_hex(body) != piece.sha256)
            co_return Err(
                platform::io_error(IoErrorKind::InvalidData, std::string(kPieceMismatch)));
        // The closure shares the sink and copies the path, so the bytes stay alive for the
        // blocking write even if this coroutine is dropped meanwhile.
        auto write = [sink, path = piece.path, offset = piece.offset] {
            return write_chunk_at(path, sink->body(), offset);
        };
        auto writing = runtime::run_blocking(std::move(write));
        Status<IoError> written = Ok{};
        try {
            written = co_await std::move(writing);
        } catch (const std::exception& e) {
            // Any other exception becomes an error result: thrown on, it would end the run for all
            // the other pieces too.
            if (is_abort(e))
                throw;
            written = Err(other_error(e.what()));
        }
        if (!written)
            co_return Err(std::move(written).error());
        co_return PieceDone{std::move(piece.path), piece.offset, piece.len};
    }
    co_return Err(last_error.value_or(other_error(std::string(kFetchFailed))));
}

// Writes at `offset` into an existing file and leaves its other bytes alone, so pieces of one file
// can arrive in any order. The file has to be there beforehand, as a missing one is an error.
Status<IoError> write_chunk_at(const fs::path& path, std::string_view bytes, std::uint64_t offset) {
    auto opened = platform::open_existing_for_write(path);
    if (!opened)
        return Err(std::move(opened).error());
    platform::OwnedFd fd = std::move(opened).value();
    if (auto r = platform::write_all_at(fd, bytes, offset); !r)
        return r;
    // Success is reported only after the sync, so a caller that then records the piece as present
    // does not get ahead of the disk.
    if (auto r = platform::sync_fd(fd); !r)
        return r;
    return platform::close_file(fd);
}

// Failed pieces reach on_done as error results and do not stop the run by themselves; on_done
// decides that by returning false.
awaitable<void> fetch_share_pieces(std::shared_ptr<const RangeClient> client,
                                   std::vector<SharePiece> pieces,
                                   std::function<bool(const Result<PieceDone, IoError>&)> on_done) {
    using Outcome = Result<PieceDone, IoError>;
    // The references point into this coroutine's frame, which outlives the run. Each fetch takes
    // its client and piece by value, so an aborted task still winding down does not depend on the
    // frame.
    std::function<awaitable<Outcome>(std::size_t)> start = [&client, &pieces](std::size_t i) {
        return fetch_share_piece(client, pieces[i]);
    };
    std::function<bool(std::size_t, Outcome&)> done = [&on_done](std::size_t, Outcome& outcome) {
        return on_done(outcome);
    };
    auto run = run_bounded<Outcome>(pieces.size(), std::move(start), std::move(done));
    co_await std::move(run);
}

// Without a table it returns and on_done is not called. Otherwise on_done hears of each hash as
// its fetch ends, and cannot stop the run.
awaitable<void> prefetch_tensors_driver(
    std::shared_ptr<const SeedContext> ctx, std::vector<std::uint64_t> hashes,
    std::function<void(std::uint64_t, const SeedOutcome&)> on_done) {
    if (!ctx->table)
        co_return;
    std::shared_ptr<const SeedTable> table = ctx->table;
    std::function<awaitable<SeedOutcome>(std::size_t)> start = [&table, &hashes](std::size_t i) {
        return fetch_tensor_to_cache(table, hashes[i]);
    };
    std::function<bool(std::size_t, SeedOutcome&)> done = [&on_done, &hashes](
                                                              std::size_t i, SeedOutcome& outcome) {
        on_done(hashes[i], outcome);
        return true;
    };
    auto run = run_bounded<SeedOutcome>(hashes.size(), std::move(start), std::move(done));
    co_await std::move(run);
}

namespace {

// Returns the bytes of the hashes whose fetch gave no error. Without a table that is 0, and no
// progress is reported.
awaitable<std::uint64_t> prefetch_body(std::shared_ptr<const SeedContext> ctx,
                                       std::vector<std::uint64_t> hashes, PrefetchProgress progress,
                                       runtime::CancellationToken cancel) {
    if (!ctx->table)
        co_return 0;
    const SeedTable& table = *ctx->table;
    // A hash the table lacks counts as 0 bytes in both sums, in step with fetch_tensor_to_cache,
    // which brings nothing for it.
    auto len_of = [&table](std::uint64_t hash) -> std::uint64_t {
        const auto it = table.tensors.find(hash);
        return it == table.tensors.end() ? 0 : it->second.len;
    };
    // With lengths 100 and 50 and one unknown hash the total is 150. If the 50-byte fetch fails,
    // the last report is 100 of 150: `done` need not reach `total`.
    std::uint64_t total = 0;
    for (const std::uint64_t hash : hashes)
        total += len_of(hash);
    std::uint64_t done = 0;
    // A fetch may finish in the same turn as the cancellation: once it has
    // fired, nothing more is reported.
    auto report = [&] {
        if (!cancel.is_cancelled() && progress)
            progress(done, total);
    };
    // Gives the caller the total, with 0 done, before the first fetch starts.
    report();
    std::function<void(std::uint64_t, const SeedOutcome&)> on_done =
        [&](std::uint64_t hash, const SeedOutcome& outcome) {
            if (!outcome) {
                LOG_WARN(kSeedLogTarget,
                         "Prefetching a tensor failed; the head's request fetches it",
                         log::kv("hash", tensor_hash_name(hash)),
                         log::kv("error", platform::display(outcome.error())));
            } else {
                done += len_of(hash);
            }
            // Reported after a failure as well, with `done` unchanged.
            report();
        };
    auto driver = prefetch_tensors_driver(ctx, std::move(hashes), std::move(on_done));
    co_await std::move(driver);
    co_return done;
}

}  // namespace

// The token is used twice: with_cancel races the body against it, and the body's own copy silences
// reports once it has fired.
awaitable<std::optional<std::uint64_t>> prefetch_share_tensors(
    std::shared_ptr<const SeedContext> ctx, std::vector<std::uint64_t> hashes,
    PrefetchProgress progress, runtime::CancellationToken cancel) {
    auto body = prefetch_body(std::move(ctx), std::move(hashes), std::move(progress), cancel);
    auto raced = runtime::with_cancel(cancel, std::move(body));
    co_return co_await std::move(raced);
}

// Makes one attempt. The request runs as a blocking call with the connect and whole-request limits
// given, and a failure comes back as text for the log.
awaitable<Result<std::string, std::string>> fetch_small_document(DocumentLimits limits,
                                                                 std::string url) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.connect_timeout = limits.connect;
    request.timeout = limits.whole;
    request.max_body_bytes = kShardIndexMaxBytes;
    // The closure takes a copy, which leaves `request.url` here for the status message below.
    auto send = [request] { return net::http_send(request); };
    auto sending = runtime::run_blocking(std::move(send));
    Result<net::HttpResponse, net::HttpError> answer = co_await std::move(sending);
    if (!answer)
        co_return Err(fmt::format("{}: {}", answer.error().text(), answer.error().detail));
    if (answer->status < 200 || answer->status > 299)
        co_return Err(fmt::format("{}: {}", request.url,
                                  models::http_status_text(static_cast<unsigned>(answer->status))));
    co_return std::move(answer->body);
}

namespace {

// The signature over the index's bytes, the index itself, then the file it
// describes. Blocking.
Result<ShardIndex, ShardIndexRefusal> check_shard_index(std::string_view json,
                                                        std::string_view signature,
                                                        const std::string& release_key_hex,
                                                        const protocol::ModelFile& file) {
    using Kind = ShardIndexRefusal::Kind;
    // The signature is checked over the raw bytes before they are parsed, so the reader only sees
    // text the release key has signed.
    if (auto verified = protocol::verify_manifest_signature(json, signature, release_key_hex);
        !verified)
        return Err(
            ShardIndexRefusal{Kind::Signature, protocol::fmt_release_error(verified.error())});
    auto index = read_shard_index(json);
    if (!index)
        return Err(ShardIndexRefusal{Kind::Unreadable, index.error().text_with_path()});
    // A good signature does not say which file the index is for. The reader has already held every
    // range within the index's own `bytes`; with that equal to the expected size, the ranges fit
    // the expected file too.
    if (index->file != file.name || index->bytes != file.bytes)
        return Err(ShardIndexRefusal{
            Kind::OtherFile,
            fmt::format("the index describes {} of {} bytes", index->file, index->bytes)});
    return std::move(*index);
}

}  // namespace

// The documents are fetched one after the other, so a failed index fetch leaves the signature
// unasked. Both must be complete before the check starts.
awaitable<Result<ShardIndex, ShardIndexRefusal>> fetch_checked_shard_index(
    DocumentLimits limits, std::string mirror_url, protocol::ModelFile file,
    std::string release_key_hex) {
    using Kind = ShardIndexRefusal::Kind;
    auto json_fetch = fetch_small_document(limits, mirror_url + ".shards.json");
    auto json = co_await std::move(json_fetch);
    if (!json)
        co_return Err(ShardIndexRefusal{Kind::Fetch, std::move(json).error()});
    auto signature_fetch = fetch_small_document(limits, mirror_url + ".shards.json.sig");
    auto signature = co_await std::move(signature_fetch);
    if (!signature)
        co_return Err(ShardIndexRefusal{Kind::Fetch, std::move(signature).error()});
    // Up to 64 MiB to hash and to parse: seconds of work that must not hold
    // an event thread.
    auto check = [json = std::move(*json), signature = std::move(*signature),
                  release_key_hex = std::move(release_key_hex),
                  file = std::move(file)]() -> Result<ShardIndex, ShardIndexRefusal> {
        // The views passed here point into strings the closure owns, so they hold for the whole
        // blocking call.
        return check_shard_index(json, signature, release_key_hex, file);
    };
    auto checking = runtime::run_blocking(std::move(check));
    co_return co_await std::move(checking);
}

// `hosts` is a reference and is read only before the first suspension; the other arguments are
// held by value across the downloads.
awaitable<std::optional<ShardIndex>> fetch_shard_index(std::shared_ptr<const RangeClient> client,
                                                       const models::SourceHosts& hosts,
                                                       protocol::ModelFile file,
                                                       std::string release_key_hex) {
    std::optional<std::string> mirror_url;
    // The first mirror address in the list is used; addresses of other source classes are not
    // asked for an index.
    for (const std::string& url : file.urls) {
        if (models::source_class(url, hosts) == models::SourceClass::Mirror) {
            mirror_url = url;
            break;
        }
    }
    if (!mirror_url) {
        LOG_DEBUG(kSeedLogTarget, "No mirror source for a shard index; using the whole file",
                  log::kv("file", file.name));
        co_return std::nullopt;
    }

    const DocumentLimits limits{client->connect_timeout, kShardIndexTimeout};
    // Copied because `file` is moved into the fetch below, while the warnings still need its name
    // and size.
    const std::string name = file.name;
    const std::uint64_t bytes = file.bytes;
    auto fetching =
        fetch_checked_shard_index(limits, *mirror_url, std::move(file), std::move(release_key_hex));
    auto fetched = co_await std::move(fetching);
    if (fetched)
        co_return std::move(fetched).value();
    const ShardIndexRefusal& refusal = fetched.error();
    // The kind only selects the warning; every refusal ends in the same empty result.
    switch (refusal.kind) {
        case ShardIndexRefusal::Kind::Fetch:
            LOG_WARN(kSeedLogTarget, "A shard index cannot be fetched; using the whole file",
                     log::kv("file", name), log::kv("error", refusal.error));
            break;
        case ShardIndexRefusal::Kind::Signature:
            LOG_WARN(kSeedLogTarget, "A shard index fails its signature; using the whole file",
                     log::kv("file", name), log::kv("error", refusal.error));
            break;
        case ShardIndexRefusal::Kind::Unreadable:
            LOG_WARN(kSeedLogTarget, "A shard index cannot be read; using the whole file",
                     log::kv("file", name), log::kv("error", refusal.error));
            break;
        case ShardIndexRefusal::Kind::OtherFile:
            // The expected size is logged too, since the error text gives only the size the index
            // claims.
            LOG_WARN(kSeedLogTarget, "A shard index names another file; using the whole file",
                     log::kv("file", name), log::kv("error", refusal.error),
                     log::kv("bytes", bytes));
            break;
    }
    co_return std::nullopt;
}

}  // namespace velnor::node::pool::seed
