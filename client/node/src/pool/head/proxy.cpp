/*
 * Answers completion requests from the node's engine and shapes the result for the HTTP server.
 * HeadProxy checks the method and reads the body, answer_from_head_engine checks path and content,
 * and answer_from_engine sends the request with the engine's key. The answer passes through
 * relay_engine_response, which filters headers and wraps the body, then gather_unstreamed, which
 * collects a body that is not streamed. An InFlightMark is taken before the engine is contacted
 * and moves into the relayed body, so the request stays counted while the body is relayed;
 * failures on the way release it.
 */
#include "pool/head/proxy.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "pool/head/completion_check.hpp"
#include "pool/head/relay.hpp"

namespace velnor::node::pool::head {

namespace asio = boost::asio;

namespace {

net::ServerAnswer error_answer(unsigned status, std::string_view message) {
    ErrorAnswer e = error_response(status, message);
    net::ServerAnswer answer;
    answer.status = e.status;
    answer.headers.push_back(net::HttpHeader{"content-type", std::move(e.content_type)});
    answer.body = std::move(e.body);
    return answer;
}

// A timeout gets no retry header, since with_answer_deadline leaves `retry` false for it: the
// engine may already be working on the request.
net::ServerAnswer engine_failure(const AnswerFailure& failure) {
    net::ServerAnswer answer = error_answer(502, std::string("engine: ") + failure.text);
    if (failure.retry)
        answer.headers.push_back(net::HttpHeader{std::string(retry_header), "1"});
    return answer;
}

// What HTTP allows in a header value: visible characters, spaces, tabs and
// bytes beyond ASCII.
bool is_header_value(std::string_view value) {
    for (const char c : value) {
        // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, fall
        // below 0x20 and be refused.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// The only headers of the engine's answer that reach the client: the body
// goes on in chunks, so its length and coding are the server's own.
constexpr std::string_view kCopiedHeaders[] = {"content-type", "cache-control"};

// Of the client's own headers only "accept" is passed on; the authorization sent is the engine's
// key. The URL is plain concatenation, so `path` must begin with a slash and base_url must not end
// with one.
EngineRequest engine_request(const HeadEngine& head, std::shared_ptr<net::HttpClient> client,
                             std::string_view path, const std::optional<std::string>& accept,
                             std::string body) {
    net::HttpRelayRequest request;
    request.method = "POST";
    request.url = head.base_url + std::string(path);
    request.headers.push_back(net::HttpHeader{"authorization", "Bearer " + head.engine_key});
    request.headers.push_back(net::HttpHeader{"content-type", "application/json"});
    if (accept)
        request.headers.push_back(net::HttpHeader{"accept", *accept});
    request.body = std::move(body);
    return EngineRequest{std::move(client), std::move(request)};
}

// The request counts as in flight from the mark on until its answer has
// ended.
asio::awaitable<net::ServerAnswer> answer_from_engine(std::shared_ptr<HeadEngine> head,
                                                      std::string path,
                                                      std::optional<std::string> accept,
                                                      CheckedBody checked) {
    // Taken before the readiness check, so a request that fails there still adds to
    // requests_total.
    InFlightMark mark(head);
    if (auto ready = engine_http_ready(); !ready) {
        mark.release();
        const AnswerFailure failure{std::move(ready.error()), false};
        co_return engine_failure(failure);
    }
    EngineRequest engine =
        engine_request(*head, head->client, path, accept, std::move(checked.body));
    // A streamed answer's head should come early, while one that is not streamed has to be
    // generated first: 60 s against 600 s by default.
    const std::chrono::nanoseconds head_limit =
        checked.streamed ? head->answer_limit : head->whole_answer_limit;
    auto sending = with_answer_deadline(std::move(engine), head_limit, checked.streamed);
    auto answered = co_await std::move(sending);
    if (!answered) {
        mark.release();
        co_return engine_failure(answered.error());
    }
    // Once its head has come, an answer that is not streamed is whole at
    // the engine: a gap in it is as much a stall as one in a stream.
    auto answer = relay_engine_response(std::move(*answered), RelayGuard(std::move(mark)),
                                        head->answer_limit);
    // For an answer that is not streamed this waits until the body has ended, failed or outgrown
    // the gathering limit.
    co_return co_await gather_unstreamed(std::move(answer), checked.streamed);
}

class HeadProxy final : public net::HttpRequestHandler {
  public:
    explicit HeadProxy(std::shared_ptr<HeadEngine> head) : head_(std::move(head)) {}

    asio::awaitable<net::ServerAnswer> answer(const net::ServerRequest& request,
                                              net::RequestBody& body) override {
        // Checked before the body is read, so a wrong method costs no transfer of up to 8 MiB.
        if (request.method != "POST")
            co_return error_answer(405, post_only);
        // An own copy, because target_path returns a view into the request's target.
        std::string path(target_path(request.target));
        std::optional<std::string> accept;
        if (const auto value = request.header("accept"))
            accept = std::string(*value);
        auto whole = co_await body.read_whole(request_body_limit);
        if (!whole)
            co_return error_answer(413, body_too_large);
        // The path is looked at only once the body is in: an oversized body
        // to a wrong path is refused for its size.
        auto answering =
            answer_from_head_engine(head_, std::move(path), std::move(accept), std::move(*whole));
        co_return co_await std::move(answering);
    }

  private:
    std::shared_ptr<HeadEngine> head_;
};

}  // namespace

std::string_view target_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    // A target in absolute form ("http://host/v1/..."): the path after the authority.
    if (!path.starts_with('/')) {
        if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
            const auto slash = path.find('/', scheme + 3);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        }
    }
    return path.empty() ? std::string_view("/") : path;
}

asio::awaitable<net::ServerAnswer> answer_from_head_engine(std::shared_ptr<HeadEngine> head,
                                                           std::string path,
                                                           std::optional<std::string> accept,
                                                           std::string body) {
    // An exact comparison: "/v1/completions/" with a trailing slash is a 404.
    if (path != chat_completions_path && path != text_completions_path)
        co_return error_answer(404, only_completions);
    // Refused here, a body costs the engine nothing and is not counted, as the mark is taken
    // later.
    auto checked = check_completion_body(body);
    if (!checked)
        co_return error_answer(400, checked.error());
    auto relaying = answer_from_engine(std::move(head), std::move(path), std::move(accept),
                                       std::move(*checked));
    co_return co_await std::move(relaying);
}

net::ServerAnswer relay_engine_response(EngineResponse response, RelayGuard hold,
                                        std::optional<std::chrono::nanoseconds> idle_limit) {
    net::ServerAnswer answer;
    answer.status = response.status;
    // Names are compared in lower case and sent that way. The first header of a name is taken and
    // repeats are dropped; the order is that of kCopiedHeaders, whatever the engine's was.
    for (const std::string_view name : kCopiedHeaders) {
        for (const net::HttpHeader& h : response.headers) {
            if (text::to_lower_ascii(h.name) == name) {
                answer.headers.push_back(net::HttpHeader{std::string(name), h.value});
                break;
            }
        }
    }
    // Asks a buffering reverse proxy such as nginx to pass pieces on as they come.
    answer.headers.push_back(net::HttpHeader{"x-accel-buffering", "no"});
    // The status must have three digits; the loop below then checks the copied values, not the
    // engine's other headers, which go no further.
    bool assembled = response.status >= 100 && response.status <= 999;
    for (const net::HttpHeader& h : answer.headers)
        assembled = assembled && is_header_value(h.value);
    // `response` still owns the body here, so returning destroys it, and an EngineBody then
    // abandons its transfer.
    if (!assembled) {
        hold.release();
        return error_answer(502, bad_engine_response);
    }
    answer.body = relay_engine_chunks(std::move(response.body), std::move(hold), idle_limit);
    return answer;
}

// An error answer holds no stream and passes through unchanged, whatever `streamed` says.
asio::awaitable<net::ServerAnswer> gather_unstreamed(net::ServerAnswer answer, bool streamed) {
    auto* stream = std::get_if<std::unique_ptr<net::ChunkStream>>(&answer.body);
    if (streamed || !stream)
        co_return answer;
    // The result may again be a stream, when the body was too large or broke off; the variant
    // takes either.
    answer.body = co_await gather_whole_body(std::move(*stream));
    co_return answer;
}

asio::awaitable<Status<platform::IoError>> serve_head_request(net::ByteStreamHalves link,
                                                              std::shared_ptr<HeadEngine> head) {
    // The handler lives in this coroutine's frame, and awaiting serve_http here keeps it alive
    // while requests are served.
    HeadProxy proxy(std::move(head));
    auto serving = net::serve_http(std::move(link), proxy);
    co_return co_await std::move(serving);
}

}  // namespace velnor::node::pool::head
