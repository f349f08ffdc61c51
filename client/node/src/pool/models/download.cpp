/*
 * Fetches one model file from a list of URLs into a ".part" file and renames it once length and
 * SHA-256 match the catalog. download_model_file runs as a coroutine and handles sources, pauses
 * and the final rename; attempt_once moves each blocking attempt to the blocking pool and races it
 * against a progress reporter. Inside the pool run_attempt claims the part, works out where to
 * resume and lets PartWriter hash and store the body. The two sides share an atomic byte count and
 * a stop flag. An attempt's failure kind decides whether the same URL is resumed or the next one
 * is tried.
 */
#include "pool/models/download.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <stop_token>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/hashing.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/sources.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::models {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Body chunks gather in PartWriter's buffer up to this size, so many small network reads become
// few large writes.
inline constexpr std::size_t kWriteBufferBytes = 8 * 1024 * 1024;
// Marks that no body has started yet. The shared counter begins with this value, and
// report_progress stays silent until on_answer replaces it with a real count, which may be 0.
inline constexpr std::uint64_t kNotStreaming = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::string_view kNoUsableUrls = "no urls in catalog this node may use";
inline constexpr std::string_view kTooManyBytes = "server sent more bytes than the catalog size";
inline constexpr std::string_view kShaMismatch = "sha256 mismatch; partial file discarded";

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// errno is only meaningful if the caller cleared it just before the failing call, which is why the
// callers here set errno = 0 first. A call that fails without setting it is reported as EIO
// instead of as "no error".
platform::IoError last_errno_error() {
    return platform::io_error_from_errno(errno != 0 ? errno : EIO);
}

// A failure of this kind makes download_model_file leave the current URL and go on to the
// following one, without a pause.
AttemptFailure next_source(std::string text) {
    return AttemptFailure{FailureKind::NextSource, std::move(text)};
}

// Any metadata error gives nullopt, not just a missing file; callers then go on as if there were
// no part.
std::optional<std::uint64_t> part_size(const fs::path& part) {
    auto meta = platform::file_metadata(part);
    if (!meta)
        return std::nullopt;
    return meta->size;
}

// Holds the claim on one part file for the life of a transfer.
class PartClaim {
  public:
    // Construction claims nothing; take() must return true before the part is touched. The
    // PartWriters object is held by reference and has to outlive the claim.
    PartClaim(PartWriters& writers, std::string key) : writers_(writers), key_(std::move(key)) {}
    PartClaim(const PartClaim&) = delete;
    PartClaim& operator=(const PartClaim&) = delete;

    // Waits until no other transfer writes the part; false when stopped first.
    bool take(const std::atomic<bool>& stop) {
        std::unique_lock lock(writers_.mutex);
        // Raising the stop flag does not signal the condition variable, so the wait wakes every 50
        // ms to look at it. The flag is read only while another transfer holds the key; a free
        // part is claimed at once even when stop is already set.
        while (writers_.busy.contains(key_)) {
            if (stop.load())
                return false;
            writers_.released.wait_for(lock, std::chrono::milliseconds(50));
        }
        writers_.busy.insert(key_);
        held_ = true;
        return true;
    }

    // Without the held_ test, a waiter that gave up would erase the claim of the transfer still
    // writing. All waiters are woken because one condition variable serves every key, and a single
    // wake-up could go to a waiter for a different part.
    ~PartClaim() {
        if (!held_)
            return;
        {
            std::lock_guard lock(writers_.mutex);
            writers_.busy.erase(key_);
        }
        writers_.released.notify_all();
    }

  private:
    PartWriters& writers_;
    std::string key_;
    bool held_ = false;
};

// Receives the answer and its body into the part file, hashing as it goes.
class PartWriter final : public net::HttpStreamHandler {
  public:
    // Keeps references to the input, the stop flag and the counter, so all three must outlive the
    // writer.
    PartWriter(const AttemptInput& in, std::uint64_t have, const std::atomic<bool>& stop,
               std::atomic<std::uint64_t>& written_now)
        : in_(in), have_(have), stop_(stop), written_now_(written_now) {}

    // Decides from the status and headers whether the body is wanted, then opens the part for
    // appending or from scratch. Each refusal stores failure_ before returning false, because
    // run_attempt reads the reason from there.
    bool on_answer(unsigned status, std::string_view content_type,
                   std::string_view server) override {
        if (auto f = judge_answer(status, header_text(content_type), header_text(server))) {
            failure_ = std::move(*f);
            return false;
        }
        // The digest has to cover the whole file, so when resuming, the first have_ bytes are read
        // back from disk into digest_ before new ones are added. With 40 of 100 bytes kept, those
        // 40 are hashed here and on_body adds the other 60.
        if (body_continues_part(status, have_)) {
            // The range was granted: the answer continues at byte `have`.
            if (auto r = sha256_file(in_.part, digest_, have_, &stop_); !r) {
                failure_ = next_source(platform::display(r.error()));
                return false;
            }
            errno = 0;
            file_.reset(std::fopen(in_.part.c_str(), "ab"));
            written_ = have_;
        } else {
            // From the first byte again: 200 to a range request included.
            errno = 0;
            // "wb" truncates, so bytes of an earlier try cannot remain in front of a body that
            // starts at byte 0. digest_ is still empty on this branch, matching the empty file.
            file_.reset(std::fopen(in_.part.c_str(), "wb"));
            written_ = 0;
        }
        if (!file_) {
            failure_ = next_source(platform::display(last_errno_error()));
            return false;
        }
        // buffer_ already does the gathering, so stdio's own buffer is turned off. Write errors
        // then show up in flush() and not first at fclose.
        std::setvbuf(file_.get(), nullptr, _IONBF, 0);
        buffer_.reserve(kWriteBufferBytes);
        // Replaces kNotStreaming and so switches progress reports on; a resumed transfer starts
        // its reports at have_, not at 0.
        written_now_.store(written_);
        return true;
    }

    bool on_body(std::string_view chunk) override {
        // Written as a subtraction so that a huge chunk cannot overflow a sum. It relies on
        // written_ never exceeding the catalog size, which holds as long as the part starts within
        // it, since each accepted chunk fits the rest. With 90 of 100 bytes taken, a chunk of 10
        // passes and one of 11 is rejected.
        if (chunk.size() > in_.bytes - written_) {
            // Never past the catalog size: what came is not the file.
            file_.reset();
            std::error_code ec;
            fs::remove(in_.part, ec);
            failure_ = next_source(std::string(kTooManyBytes));
            return false;
        }
        digest_.update(chunk);
        // Flushes before adding a chunk that would not fit: with 7 MiB waiting and a 2 MiB chunk,
        // the 7 are written and the 2 start the buffer anew. A single chunk above 8 MiB is still
        // stored whole and lets the vector grow.
        if (buffer_.size() + chunk.size() > kWriteBufferBytes) {
            if (auto r = flush(); !r) {
                failure_ = next_source(platform::display(r.error()));
                return false;
            }
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
        // Counts every accepted byte, those still in buffer_ included; otherwise the size check at
        // the top would let too much through.
        written_ += chunk.size();
        written_now_.store(written_);
        return true;
    }

    // Writes out what is buffered; an empty buffer or a file already closed counts as success, so
    // it may be called on any exit path. The buffer is emptied on failure too, because part of it
    // may have reached the file and a second flush would write those bytes twice.
    Status<platform::IoError> flush() {
        if (buffer_.empty() || !file_)
            return Ok{};
        errno = 0;
        const std::size_t n = std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get());
        if (n != buffer_.size()) {
            auto e = last_errno_error();
            buffer_.clear();
            return Err(std::move(e));
        }
        buffer_.clear();
        return Ok{};
    }

    // Closes explicitly because CloseFile ignores fclose's result, and a late write error may
    // appear only there. release() gives up ownership first, so the destructor does not close the
    // handle again. buffer_ is not written here: flush() has to come first.
    Status<platform::IoError> close() {
        if (!file_)
            return Ok{};
        errno = 0;
        if (std::fclose(file_.release()) != 0)
            return Err(last_errno_error());
        return Ok{};
    }

    void drop_file() { file_.reset(); }
    const std::optional<AttemptFailure>& failure() const { return failure_; }
    std::uint64_t written() const { return written_; }
    std::string digest_hex() {
        const crypto::Sha256Digest d = digest_.finish();
        return crypto::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
    }

  private:
    const AttemptInput& in_;
    const std::uint64_t have_;
    const std::atomic<bool>& stop_;
    std::atomic<std::uint64_t>& written_now_;
    // Set whenever a callback returns false, and empty otherwise.
    std::optional<AttemptFailure> failure_;
    crypto::Sha256 digest_;
    FilePtr file_;
    std::vector<char> buffer_;
    std::uint64_t written_ = 0;
};

// Tells the sink what is on disk while a transfer runs on the blocking pool,
// so the sink is only ever called on the download's own task. Ends only
// when cancelled (as the losing side of a race with the transfer).
awaitable<void> report_progress(std::shared_ptr<std::atomic<std::uint64_t>> written_now,
                                ProgressSink sink, std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t last = kNotStreaming;
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        const std::uint64_t now = written_now->load();
        // A count equal to the last one reported is skipped, so a stalled transfer does not call
        // the sink at every interval.
        if (now != kNotStreaming && now != last) {
            last = now;
            if (sink)
                sink(now);
        }
    }
}

struct Paths {
    fs::path folder;
    fs::path final_path;
    fs::path part;
};

// One attempt on a URL, run on the blocking pool while this task reports
// the progress.
awaitable<AttemptOutcome> attempt_once(std::shared_ptr<ModelStore> store, std::string url,
                                       protocol::ModelFile file, Paths paths, ProgressSink sink) {
    // The input holds copies, and the job below captures it and the shared pointers by value. The
    // blocking job can go on after this coroutine frame is destroyed, so it must not refer to
    // anything inside the frame.
    AttemptInput input{url, paths.part, file.bytes, file.sha256, store->timing};
    auto stop = make_stop_flag();
    // When this frame goes away, by cancellation as well as by a normal return, the flag is raised
    // and a transfer still running on the pool learns that it should end.
    RaiseOnExit raise(stop);
    auto written_now = std::make_shared<std::atomic<std::uint64_t>>(kNotStreaming);
    auto job = [store, input, stop, written_now](std::stop_token shutting_down) -> AttemptOutcome {
        // The runtime's shutdown waits for this job, and this task's frame
        // (whose RaiseOnExit would stop it) is only dropped after that: the
        // pool's token reaches the transfer first.
        std::stop_callback stop_at_shutdown(shutting_down, [stop] { stop->store(true); });
        try {
            return run_attempt(input, *store->limits, store->part_writers, *stop, *written_now);
        } catch (const std::exception& e) {
            // Reported as a value: a throwing side would leave the race below
            // waiting on the progress reports.
            return AttemptOutcome{false, next_source(e.what()), false, 0};
        }
    };
    using namespace asio::experimental::awaitable_operators;
    auto transfer = runtime::run_blocking(job);
    auto reports = report_progress(written_now, sink, store->timing.progress_interval);
    auto ended = co_await (std::move(transfer) || std::move(reports));
    // report_progress has no normal end, so the side that finishes the race is the transfer and
    // index 0 is the one that is filled.
    AttemptOutcome outcome = std::get<0>(std::move(ended));
    // The last bytes usually arrive between two timer ticks, so the full size is reported here. It
    // is also the only report when the part was already whole and nothing was streamed.
    if (outcome.complete && sink)
        sink(outcome.written);
    co_return outcome;
}

// What the final error will say. The default text remains when the list of usable URLs is empty
// and no attempt was made.
struct LastFailure {
    std::string text{kNoUsableUrls};
    bool blocked = false;
};

}  // namespace

// The order matters: claim, size, room, request, then flush, close, sync, length and digest.
// Expected failures come back in the outcome; complete is set only after the digest of all bytes
// matched.
AttemptOutcome run_attempt(const AttemptInput& input, const StoreLimits& limits,
                           PartWriters& writers, const std::atomic<bool>& stop,
                           std::atomic<std::uint64_t>& written_now) {
    AttemptOutcome out;
    // Declared before the writer so that it is destroyed after it: the file is closed by the time
    // another transfer can claim the part.
    PartClaim claim(writers, path_text(input.part));
    if (!claim.take(stop)) {
        out.stopped = true;
        return out;
    }

    const std::optional<std::uint64_t> size = part_size(input.part);
    std::uint64_t have = usable_part_bytes(size, input.bytes);
    // Testing size as well keeps a missing part from being hashed should a catalog size of 0 make
    // the two counts equal.
    if (size && have == input.bytes) {
        // The part may already be the whole file: no request then.
        auto digest = sha256_file_hex(input.part, &stop);
        if (!digest) {
            out.failure = next_source(platform::display(digest.error()));
            return out;
        }
        if (*digest == input.sha256) {
            out.complete = true;
            out.written = have;
            return out;
        }
        // A part of full length with the wrong digest leaves nothing to resume, so it is dropped
        // and the request starts at byte 0.
        std::error_code ec;
        fs::remove(input.part, ec);
        have = 0;
    }
    // Only the missing bytes need room: a 10 GB file with 4 GB kept asks for 6 GB. The check is
    // repeated for each attempt because free space can change between them.
    if (auto shortage = check_disk_room(limits, input.part, input.bytes - have)) {
        out.failure = next_source(display(*shortage));
        return out;
    }

    PartWriter writer(input, have, stop, written_now);
    net::HttpStreamRequest request;
    request.url = input.url;
    request.range_from = have;
    request.connect_timeout = input.timing.connect_timeout;
    request.read_timeout = input.timing.read_timeout;
    const net::HttpStreamEnd end = net::http_stream_get(request, writer, stop);
    out.written = writer.written();

    switch (end.kind) {
        // The flush result is ignored on purpose: a failed write only means fewer bytes to resume
        // from, as the next attempt measures the part again.
        case net::HttpStreamEnd::Kind::Stopped:
            // Keep what came for the next download's resume.
            (void)writer.flush();
            out.stopped = true;
            return out;
        case net::HttpStreamEnd::Kind::Refused:
            out.failure = writer.failure().value_or(next_source("refused"));
            return out;
        // Without an answer, the kind of error decides what happens to this URL. Once the server
        // has answered, a break is treated as temporary and the same URL is resumed.
        case net::HttpStreamEnd::Kind::Failed: {
            const std::string text = error_chain_text(end.error_chain);
            if (!end.answered) {
                out.failure = judge_request_failure(end.error_kind, text);
                return out;
            }
            // The body broke off: what reached the file is kept for a resume.
            (void)writer.flush();
            out.failure = AttemptFailure{
                FailureKind::Retry,
                fmt::format("{} after {} of {} bytes", text, writer.written(), input.bytes)};
            return out;
        }
        case net::HttpStreamEnd::Kind::Completed:
            break;
    }

    if (auto r = writer.flush(); !r) {
        out.failure = next_source(platform::display(r.error()));
        return out;
    }
    if (auto r = writer.close(); !r) {
        out.failure = next_source(platform::display(r.error()));
        return out;
    }
    // Synced while still named ".part", so the later rename gives the final name only to contents
    // already handed to the disk.
    if (auto r = platform::sync_file(input.part); !r) {
        out.failure = next_source(platform::display(r.error()));
        return out;
    }
    // on_body turns away surplus bytes, so a difference here means the body ended early. The part
    // stays: after 60 of 100 bytes the next attempt resumes at 60.
    if (writer.written() != input.bytes) {
        out.failure = AttemptFailure{
            FailureKind::Retry,
            fmt::format("stream ended at {} of {} bytes", writer.written(), input.bytes)};
        return out;
    }
    // The digest was built during the transfer, so the file is not read again. On a mismatch the
    // part must go, since there is no telling which bytes are wrong and the next source would
    // otherwise inherit them.
    if (writer.digest_hex() != input.sha256) {
        std::error_code ec;
        fs::remove(input.part, ec);
        out.failure = next_source(std::string(kShaMismatch));
        return out;
    }
    out.complete = true;
    return out;
}

// Arguments are taken by value because the coroutine frame needs its own copies across every
// suspension.
awaitable<Result<fs::path, ModelFetchError>> download_model_file(std::shared_ptr<ModelStore> store,
                                                                 protocol::ModelSpec model,
                                                                 protocol::ModelFile file,
                                                                 ProgressSink sink) {
    const auto folder = model_folder(store->root, model);
    const auto final_path = own_file_path(store->root, model, file);
    if (!folder || !final_path) {
        co_return Err(fetch_io(platform::io_error(
            platform::IoErrorKind::InvalidInput,
            fmt::format("model {} file {} does not name a path inside the models folder", model.id,
                        file.name))));
    }
    Paths paths{*folder, *final_path, *final_path};
    // Extends the file name, so "a.bin" gives "a.bin.part" in the same directory and the final
    // step is a plain rename.
    paths.part += ".part";

    std::error_code ec;
    fs::create_directories(paths.folder, ec);
    if (ec)
        co_return Err(fetch_io(platform::io_error_from_code(ec)));

    {
        const std::uint64_t size = part_size(paths.part).value_or(0);
        // Clamped at 0 because the numbers are unsigned: a 120-byte part for a 100-byte file would
        // otherwise wrap to an enormous need. A shortage found here ends the download with its own
        // error, while one found inside an attempt counts only as a failure of that source.
        const std::uint64_t left = file.bytes > size ? file.bytes - size : 0;
        auto room_job = [limits = store->limits, part = paths.part, left] {
            return check_disk_room(*limits, part, left);
        };
        if (auto shortage = co_await runtime::run_blocking(room_job))
            co_return Err(ModelFetchError{std::move(*shortage)});
    }

    LastFailure last;
    const std::vector<std::string> urls =
        usable_sources(file, store->own_sources_only.load(), store->hosts);
    for (const std::string& url : urls) {
        // Counted per URL, so the pauses for a new source start from the beginning again.
        std::uint32_t attempt = 0;
        for (;;) {
            ++attempt;
            AttemptOutcome outcome = co_await attempt_once(store, url, file, paths, sink);
            if (outcome.complete) {
                // Runs on the blocking pool since it touches the disk. The metadata is read after
                // the rename, from the final path, because the cache entry records the size and
                // modification time found there. An error in this step ends the download without
                // trying another source.
                auto finish = [store, paths, file, url]() -> Result<fs::path, ModelFetchError> {
                    std::error_code rec;
                    fs::rename(paths.part, paths.final_path, rec);
                    if (rec)
                        return Err(fetch_io(platform::io_error_from_code(rec)));
                    auto meta = platform::file_metadata(paths.final_path);
                    if (!meta)
                        return Err(fetch_io(std::move(meta.error())));
                    save_verified_cache(
                        *store, path_text(paths.final_path),
                        VerifiedEntry{meta->size, meta->mtime_secs, file.sha256, now_unix_secs()});
                    LOG_INFO(kLogTarget, "Model file downloaded and verified",
                             log::kv("file", file.name),
                             log::kv("source",
                                     std::string(source_label(source_class(url, store->hosts)))),
                             log::kv("url", url));
                    return paths.final_path;
                };
                co_return co_await runtime::run_blocking(finish);
            }
            AttemptFailure& f = outcome.failure;
            // At the largest value the next increment would wrap to 0 and upset the back-off, so
            // the source is given up instead. Apart from this a retryable failure has no limit on
            // tries.
            if (f.kind == FailureKind::Retry &&
                attempt == std::numeric_limits<std::uint32_t>::max())
                f.kind = FailureKind::NextSource;
            if (f.kind == FailureKind::Retry) {
                const std::uint64_t secs = backoff_secs(attempt);
                LOG_WARN(kLogTarget, "Download broke; resuming", log::kv("url", url),
                         log::kv("attempt", attempt), log::kv("error", f.text),
                         log::kv("retry_in_secs", secs));
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // backoff_second is the length of one step: with 1 s and secs = 4 the pause is 4
                // s. The part's claim was released when the attempt returned, so it is not held
                // during the pause.
                timer.expires_after(store->timing.backoff_second * secs);
                co_await timer.async_wait(asio::use_awaitable);
                continue;
            }
            if (f.kind == FailureKind::Blocked) {
                LOG_WARN(kLogTarget, "Model source blocked by the network; not retrying it",
                         log::kv("url", url), log::kv("error", f.text));
            } else {
                LOG_WARN(kLogTarget, "Model source failed", log::kv("url", url),
                         log::kv("error", f.text));
            }
            // Each failed source overwrites the one before, so the final error describes the last
            // URL tried; earlier ones appear only in the log. If the first is blocked and the
            // second fails its digest, the result is NoSourceLeft.
            last = LastFailure{std::move(f.text), f.kind == FailureKind::Blocked};
            break;
        }
    }
    if (last.blocked)
        co_return Err(ModelFetchError{ModelFetchError::SourceBlocked{file.name, last.text}});
    co_return Err(ModelFetchError{ModelFetchError::NoSourceLeft{file.name, last.text}});
}

}  // namespace velnor::node::pool::models
