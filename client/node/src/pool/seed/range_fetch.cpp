/*
 * Runs one ranged GET on the blocking pool and boils its end down to a RangeAnswer. range_get
 * builds the request and a stop flag and waits for the job; on the pool thread run_range_get
 * drives the HTTP client, whose callbacks reach the caller's sink through RangeHandler. Nothing
 * here repeats a failed request: the caller loops, and asks retry_wait how long to pause.
 */
#include "pool/seed/range_fetch.hpp"

#include <atomic>
#include <stop_token>
#include <utility>

#include "net/http_client.hpp"
#include "pool/models/hashing.hpp"
#include "pool/models/sources.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::seed {

namespace {

// Passes a 206 answer's body to the sink and refuses any other status before
// a byte of its body is read.
class RangeHandler final : public net::HttpStreamHandler {
  public:
    explicit RangeHandler(RangeSink& sink) : sink_(sink) {}

    bool on_answer(unsigned status, std::string_view, std::string_view) override {
        status_ = status;
        refused_status_ = status != 206;
        return !refused_status_;
    }
    bool on_body(std::string_view chunk) override {
        if (!sink_.on_body(chunk)) {
            sink_stopped_ = true;
            return false;
        }
        return true;
    }

    unsigned status() const { return status_; }
    bool refused_status() const { return refused_status_; }
    bool sink_stopped() const { return sink_stopped_; }

  private:
    RangeSink& sink_;
    unsigned status_ = 0;
    bool refused_status_ = false;
    bool sink_stopped_ = false;
};

RangeAnswer run_range_get(const net::HttpStreamRequest& request, RangeSink& sink,
                          const std::atomic<bool>& stop) {
    RangeHandler handler(sink);
    const net::HttpStreamEnd end = net::http_stream_get(request, handler, stop);
    RangeAnswer answer;
    // Still 0 when no answer arrived.
    answer.status = handler.status();
    switch (end.kind) {
        case net::HttpStreamEnd::Kind::Completed:
            answer.kind = RangeAnswer::Kind::Completed;
            break;
        case net::HttpStreamEnd::Kind::Refused:
            // The client reports Refused whichever callback returned false, so the handler's flag
            // has to tell an unwanted status from a sink that broke off.
            answer.kind =
                handler.refused_status() ? RangeAnswer::Kind::Status : RangeAnswer::Kind::Stopped;
            break;
        case net::HttpStreamEnd::Kind::Stopped:
            // Nobody waits for this answer any more.
            answer.kind = RangeAnswer::Kind::Failed;
            answer.error = "the transfer was stopped";
            break;
        case net::HttpStreamEnd::Kind::Failed:
            answer.kind = RangeAnswer::Kind::Failed;
            answer.error = models::error_chain_text(end.error_chain);
            break;
    }
    return answer;
}

}  // namespace

std::chrono::milliseconds retry_wait(const RangeClient& client, int attempt) {
    return attempt <= 0 ? std::chrono::milliseconds{0} : client.retry_unit * (1 << attempt);
}

boost::asio::awaitable<RangeAnswer> range_get(const RangeClient& client, std::string url,
                                              std::uint64_t offset, std::uint64_t len,
                                              std::shared_ptr<RangeSink> sink) {
    net::HttpStreamRequest request;
    request.url = std::move(url);
    request.range_from = offset;
    // Both ends of an HTTP range are inclusive: offset 100 with len 50 asks for bytes 100 to 149.
    // A len of 0 would put the end before the start, and at offset 0 wrap round to the largest
    // 64-bit value.
    request.range_to = offset + len - 1;
    request.connect_timeout = client.connect_timeout;
    request.read_timeout = client.read_timeout;

    // The transfer outlives a dropped wait on the blocking pool: the flag,
    // raised when this frame goes however it goes, ends it at its next
    // callback (at least once a second).
    auto stop = models::make_stop_flag();
    models::RaiseOnExit raise(stop);
    // The job may outlast this frame, so it owns the request, the sink and a share of the flag.
    auto job = [request = std::move(request), sink = std::move(sink),
                stop](std::stop_token shutting_down) -> RangeAnswer {
        // Shutdown raises the same flag, and does so at once if it was requested before the job
        // began.
        std::stop_callback stop_at_shutdown(shutting_down, [stop] { stop->store(true); });
        return run_range_get(request, *sink, *stop);
    };
    auto transfer = runtime::run_blocking(std::move(job));
    co_return co_await std::move(transfer);
}

}  // namespace velnor::node::pool::seed
