/*
 * Runs one blocking HTTP transfer on the blocking pool and sorts its end into a response or a
 * failure. http_exchange moves the request into a job; exchange_now gives net::http_relay a
 * Collector that gathers head and body, then maps how the transfer ended. Shutdown reaches a
 * running transfer through an atomic flag that a stop callback raises.
 */
#include "coordinator/http_exchange.hpp"

#include <atomic>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "runtime/blocking.hpp"

namespace velnor::node::coordinator {

namespace {

// Collects the answer's head and body in memory, up to kMaxAnswerBytes.
class Collector final : public net::HttpRelayHandler {
  public:
    bool on_head(unsigned status, std::vector<net::HttpHeader> headers) override {
        response.status = static_cast<int>(status);
        response.headers = std::move(headers);
        return true;
    }
    bool on_body(std::string_view piece) override {
        // Tested before appending, so the body held never passes 64 MiB, while an answer of
        // exactly that size is accepted.
        if (response.body.size() + piece.size() > kMaxAnswerBytes) {
            too_large = true;
            return false;
        }
        response.body.append(piece);
        return true;
    }

    net::HttpResponse response;
    bool too_large = false;
};

Result<net::HttpResponse, ExchangeFailure> exchange_now(net::HttpClient& client,
                                                        const ExchangeRequest& request,
                                                        const std::atomic<bool>& stop) {
    net::HttpRelayRequest relay;
    relay.method = request.method;
    relay.url = request.url;
    relay.body = request.body;
    relay.timeout = request.timeout;
    if (request.method == "POST")
        relay.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    Collector collector;
    const net::HttpRelayEnd end = net::http_relay(client, relay, collector, stop);
    switch (end.kind) {
        case net::HttpRelayEnd::Kind::Completed:
            return std::move(collector.response);
        case net::HttpRelayEnd::Kind::Refused:
            // on_head accepts every answer, so a refusal comes from the size check in on_body,
            // after the status has been stored.
            return Err(ExchangeFailure{
                true,
                fmt::format("error decoding response body: answer larger than {} bytes",
                            kMaxAnswerBytes),
                collector.response.status});
        case net::HttpRelayEnd::Kind::Stopped:
            return Err(ExchangeFailure{
                end.answered,
                fmt::format("error sending request for url ({}): the node is shutting down",
                            request.url),
                collector.response.status});
        case net::HttpRelayEnd::Kind::Failed:
            break;
    }
    // A transfer that broke after the answer began reports the status it received; one that broke
    // earlier leaves the status at 0.
    if (end.answered)
        return Err(
            ExchangeFailure{true, fmt::format("error decoding response body: {}", end.error.detail),
                            collector.response.status});
    return Err(ExchangeFailure{false, fmt::format("{}: {}", end.error.text(), end.error.detail)});
}

}  // namespace

boost::asio::awaitable<Result<net::HttpResponse, ExchangeFailure>> http_exchange(
    std::shared_ptr<net::HttpClient> client, ExchangeRequest request) {
    // The captured shared pointer keeps the client alive for the transfer even if the caller lets
    // go of its own.
    auto job = [client, request = std::move(request)](std::stop_token stopping) {
        // The runtime's shutdown ends a transfer that would otherwise hold
        // its thread until its limit.
        std::atomic<bool> stop{false};
        // Declared after stop so that it is destroyed first: its destructor waits for a callback
        // running on another thread, which could otherwise write to a flag that is gone. If
        // shutdown was already requested, the callback runs right here and the transfer starts
        // with the flag raised.
        std::stop_callback raise(stopping, [&stop] { stop.store(true); });
        return exchange_now(*client, request, stop);
    };
    co_return co_await runtime::run_blocking(job);
}

}  // namespace velnor::node::coordinator
