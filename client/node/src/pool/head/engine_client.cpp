/*
 * Runs a request to the engine on a blocking thread and hands the answer to a coroutine.
 * TransferHandler's callbacks fill a shared Transfer under its mutex: the head, the body pieces,
 * and after them the end. with_answer_deadline starts the job and races wait_head against a timer;
 * once the head is there, EngineBody hands out the queued pieces. The coroutine sleeps on `wake`,
 * the transfer's thread on `room` while the queue is full. A TransferHold goes with the consumer,
 * and destroying it stops the transfer.
 */
#include "pool/head/engine_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/head/relay.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::head {

namespace asio = boost::asio;

namespace {

// Bytes of the body that wait for the client at most (a single larger
// piece may wait alone): beyond them the transfer waits too, and the
// engine's sending with it, so a slow client holds the engine back instead
// of filling memory.
constexpr std::size_t kQueuedBytes = 256 * 1024;

struct AnswerHead {
    unsigned status = 0;
    std::vector<net::HttpHeader> headers;
};

// One engine request between the thread that runs its transfer and the task
// that relays the answer.
struct Transfer {
    std::mutex mutex;
    std::condition_variable room;  // the transfer waits here while the queue is full
    // wait_head moves the contents out but leaves the optional set, so it can be taken once per
    // transfer.
    std::optional<AnswerHead> head;
    std::deque<std::string> pieces;
    // The sum of the sizes in `pieces`; both change together under the mutex.
    std::size_t queued_bytes = 0;
    // Set after http_relay has returned, when pieces may still be queued: a reader must empty the
    // queue before it acts on this.
    std::optional<net::HttpRelayEnd> end;
    std::atomic<bool> stop{false};  // nobody waits for the answer any more
    runtime::Notify wake;           // the task looks again

    void abandon() {
        {
            // The flag is atomic, yet it is set under the mutex: otherwise on_body could find it
            // false, miss the notification just before it falls asleep, and wait for room that
            // nobody makes.
            std::lock_guard lock(mutex);
            stop = true;
        }
        room.notify_all();
    }
};

class TransferHandler final : public net::HttpRelayHandler {
  public:
    explicit TransferHandler(Transfer& t) : t_(t) {}

    bool on_head(unsigned status, std::vector<net::HttpHeader> headers) override {
        {
            std::lock_guard lock(t_.mutex);
            t_.head = AnswerHead{status, std::move(headers)};
        }
        t_.wake.notify();
        return !t_.stop.load();
    }

    bool on_body(std::string_view piece) override {
        {
            std::unique_lock lock(t_.mutex);
            // With 200 KiB queued, a piece of 50 KiB goes in (250 KiB) but one of 100 KiB waits.
            // The test for an empty queue lets a piece above the limit through, which would
            // otherwise wait forever.
            t_.room.wait(lock, [this, &piece] {
                return t_.stop.load() || t_.pieces.empty() ||
                       t_.queued_bytes + piece.size() <= kQueuedBytes;
            });
            if (t_.stop.load())
                return false;
            // Copied, since the coroutine reads the piece after this callback has returned.
            t_.pieces.emplace_back(piece);
            t_.queued_bytes += piece.size();
        }
        t_.wake.notify();
        return true;
    }

  private:
    Transfer& t_;
};

// Runs on the blocking pool; cheap to copy (run_blocking takes it by copy).
struct TransferJob {
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<const net::HttpRelayRequest> request;

    // The callback is registered before the transfer starts; if shutdown was already requested, it
    // runs at once and the flag is set before http_relay looks at it.
    void operator()(std::stop_token stopping) const {
        // The runtime's shutdown ends the transfer as a dropped answer does.
        std::stop_callback on_shutdown(stopping, [t = transfer] { t->abandon(); });
        TransferHandler handler(*transfer);
        // The flag is passed as well, because the handler looks at it only when the engine sends
        // something.
        net::HttpRelayEnd end = net::http_relay(*client, *request, handler, transfer->stop);
        {
            std::lock_guard lock(transfer->mutex);
            // Stored for every outcome, abandoned transfers included: a coroutine waiting for the
            // head or a piece would otherwise have nothing to end its loop.
            transfer->end = std::move(end);
        }
        transfer->wake.notify();
    }
};

// Takes the job by value, so the coroutine's frame keeps the transfer, client and request alive
// while the thread works.
asio::awaitable<void> run_transfer(TransferJob job) {
    co_await runtime::run_blocking(job);
}

// The consumer's end of a transfer: dropping it abandons the transfer.
class TransferHold {
  public:
    explicit TransferHold(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    // Moving leaves the source's pointer null, so its destructor abandons nothing; handing the
    // hold to EngineBody depends on this.
    TransferHold(TransferHold&&) noexcept = default;
    TransferHold& operator=(TransferHold&&) = delete;
    TransferHold(const TransferHold&) = delete;
    TransferHold& operator=(const TransferHold&) = delete;
    ~TransferHold() {
        if (t_)
            t_->abandon();
    }
    Transfer& operator*() const { return *t_; }

  private:
    std::shared_ptr<Transfer> t_;
};

AnswerFailure failure_of(const net::HttpRelayEnd& end, const std::string& url) {
    if (end.kind == net::HttpRelayEnd::Kind::Failed)
        return AnswerFailure{end.error.text(), end.error.kind == net::HttpErrorKind::connect};
    // Ended without an answer (the runtime shutting down): nothing was
    // refused by the engine, but nothing came either.
    return AnswerFailure{net::HttpError{net::HttpErrorKind::transport, url, {}, 0}.text(), false};
}

// The head is looked at before the end, as a short answer may have set both by the time this runs.
// The lock is given up before each suspension, and the loop looks again because a wake can also
// mean a body piece. `t` must outlive the wait; the caller's shared_ptr sees to that.
asio::awaitable<Result<AnswerHead, AnswerFailure>> wait_head(Transfer& t, std::string url) {
    for (;;) {
        {
            std::lock_guard lock(t.mutex);
            if (t.head)
                co_return std::move(*t.head);
            if (t.end)
                co_return Err(failure_of(*t.end, url));
        }
        co_await t.wake.notified();
    }
}

platform::IoError body_error(const net::HttpRelayEnd& end) {
    const std::string why =
        end.kind == net::HttpRelayEnd::Kind::Failed ? end.error.detail : std::string("stopped");
    return platform::io_error(platform::IoErrorKind::Other,
                              fmt::format("error reading the response body: {}", why));
}

class EngineBody final : public net::ChunkStream {
  public:
    explicit EngineBody(TransferHold hold) : hold_(std::move(hold)) {}

    asio::awaitable<net::ChunkItem> next() override {
        Transfer& t = *hold_;
        for (;;) {
            {
                std::unique_lock lock(t.mutex);
                // Queued pieces go out before the end is considered, or the tail of a finished
                // answer would be lost.
                if (!t.pieces.empty()) {
                    std::string piece = std::move(t.pieces.front());
                    t.pieces.pop_front();
                    t.queued_bytes -= piece.size();
                    lock.unlock();
                    // One waiter at most, the transfer's thread, so notify_one is enough;
                    // unlocking first lets it take the mutex straight away.
                    t.room.notify_one();
                    co_return std::optional<std::string>(std::move(piece));
                }
                if (t.end) {
                    // An empty optional marks a complete body; any other end is an error. `end`
                    // stays set, so a further call gets the same result.
                    if (t.end->kind == net::HttpRelayEnd::Kind::Completed)
                        co_return std::optional<std::string>();
                    co_return Err(body_error(*t.end));
                }
            }
            co_await t.wake.notified();
        }
    }

  private:
    TransferHold hold_;
};

}  // namespace

std::shared_ptr<net::HttpClient> make_engine_http_client() {
    return std::make_shared<net::HttpClient>(net::HttpClientSettings{
        .connect_timeout = engine_connect_timeout,
        .idle_connection_life = engine_idle_connection_life,
        .tcp_nodelay = true,
    });
}

Status<std::string> engine_http_ready() {
    if (auto ready = net::http_global_init(); !ready)
        return Err(fmt::format("engine http client: {}", ready.error()));
    return Ok{};
}

asio::awaitable<Result<EngineResponse, AnswerFailure>> with_answer_deadline(
    EngineRequest request, std::chrono::nanoseconds limit, bool streamed) {
    if (!streamed)
        request.request.timeout = unstreamed_request_limit;
    // Copied before the request is moved into the job; wait_head needs it for the failure text.
    const std::string url = request.request.url;
    auto transfer = std::make_shared<Transfer>();
    // Each early return below destroys the hold and so abandons the transfer; on success it moves
    // into the body.
    TransferHold hold(transfer);
    TransferJob job{transfer, std::move(request.client),
                    std::make_shared<const net::HttpRelayRequest>(std::move(request.request))};
    const auto executor = co_await asio::this_coro::executor;
    // Not awaited: the job shares ownership of the Transfer, so its thread can still finish after
    // this coroutine has returned.
    runtime::spawn(executor, run_transfer(job), "engine request");

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor);
    timer.expires_at(deadline_after(limit));
    // Whichever finishes first cancels the other: index 0 is the head or a failure, index 1 the
    // timer.
    auto first = co_await (wait_head(*transfer, url) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        // Whole seconds, cut off: a limit of 1500 ms reads "1 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return Err(AnswerFailure{fmt::format("no answer in {} s", seconds), false, true});
    }
    Result<AnswerHead, AnswerFailure> head = std::get<0>(std::move(first));
    if (!head)
        co_return Err(std::move(head.error()));
    co_return EngineResponse{head->status, std::move(head->headers),
                             std::make_unique<EngineBody>(std::move(hold))};
}

}  // namespace velnor::node::pool::head
