/*
 * Carries a completion to a remote head as plain HTTP to a loopback port, behind which
 * serve_api_forwarder runs. A request first takes a remote slot, then finds or starts the
 * forwarder, sends, and hands its permit to the relayed answer. The cached forwarder is shared by
 * all requests, so it is read and changed only under its slot's lock. Failures come back as a
 * RemoteFailure whose kind tells the caller which stage gave up.
 */
#include "pool/local_api/remote_head.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/platform.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/head/proxy.hpp"
#include "pool/head/relay.hpp"
#include "pool/local_api/api_forwarder.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// A listener on 127.0.0.1 with a port the system chooses.
Result<tcp::acceptor, std::string> bind_loopback(const asio::any_io_executor& executor) {
    tcp::acceptor listener(executor);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    listener.open(at.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first error
    // when it is reported below.
    if (!ec)
        listener.bind(at, ec);
    if (!ec)
        listener.listen(tcp::socket::max_listen_connections, ec);
    if (ec)
        return Err(platform::display(platform::io_error_from_code(ec)));
    return listener;
}

// The address of the forwarder to the route's head and generation: the
// cached one, or a new one that replaces it (its task stopped).
awaitable<Result<std::string, std::string>> forwarder_address(const CompletionSources& sources,
                                                              const protocol::Route& route) {
    LocalForwarderSlot& slot = *sources.forwarder;
    // Held until this coroutine returns. Of two requests that miss together, the second waits here
    // and then finds the forwarder the first one started, instead of starting another.
    auto locked = co_await slot.lock.lock();
    // Both must match: the same head under a new generation gets a new forwarder.
    if (slot.forwarder && slot.forwarder->head == route.head &&
        slot.forwarder->generation == route.generation)
        co_return slot.forwarder->addr;
    const auto executor = co_await asio::this_coro::executor;
    auto listener = bind_loopback(executor);
    if (!listener)
        co_return Err(std::move(listener.error()));
    // Read before the listener is moved into the task. The port already listens, so a connection
    // made before the task first accepts waits in the backlog.
    const std::string addr = fmt::format("127.0.0.1:{}", listener->local_endpoint().port());
    dispatch::LinkParams params = sources.api_link;
    params.to = route.head;
    params.generation = route.generation;
    runtime::CancellationToken stop = sources.shutdown.child();
    runtime::spawn(executor, serve_api_forwarder(std::move(*listener), std::move(params), stop),
                   "api forwarder");
    // The old forwarder is stopped only once its successor is listening; a failed bind has
    // returned above and leaves the old one in the slot.
    if (slot.forwarder)
        slot.forwarder->stop.cancel();
    // The slot keeps the token the task was given, which is how a later replacement or
    // drop_local_forwarder can stop it.
    slot.forwarder = LocalForwarder{route.head, route.generation, addr, std::move(stop)};
    co_return addr;
}

net::HttpRelayRequest forwarded_request(const std::string& addr, CompletionRequest request) {
    net::HttpRelayRequest out;
    out.method = "POST";
    out.url = fmt::format("http://{}{}", addr, request.path);
    out.headers.push_back(net::HttpHeader{"content-type", "application/json"});
    if (request.accept)
        out.headers.push_back(net::HttpHeader{"accept", std::move(*request.accept)});
    out.body = std::move(request.body);
    return out;
}

}  // namespace

awaitable<Result<net::ServerAnswer, RemoteFailure>> answer_from_remote_head(
    CompletionSources sources, protocol::Route route, CompletionRequest request) {
    // Taken before the forwarder is looked up, so that a request which waited long for its turn
    // uses the forwarder that is current then. As a local, the permit is released by every early
    // return below.
    runtime::AsyncSemaphore::Permit permit = co_await sources.remote_slots->acquire();
    auto addressing = forwarder_address(sources, route);
    auto addr = co_await std::move(addressing);
    if (!addr)
        co_return Err(RemoteFailure{RemoteFailure::Kind::forwarder, std::move(addr.error())});
    if (auto ready = net::http_global_init(); !ready)
        co_return Err(RemoteFailure{RemoteFailure::Kind::transport,
                                    fmt::format("remote http client: {}", ready.error())});
    // Saved now because `request` is moved from in the next statements, while the flag is still
    // needed after the answer arrives.
    const bool streamed = request.streamed;
    const AnswerLimits& limits = sources.answer_limits;
    head::EngineRequest forwarded{sources.remote_http,
                                  forwarded_request(*addr, std::move(request))};
    auto sending = head::with_answer_deadline(std::move(forwarded),
                                              remote_answer_limit(limits, streamed), streamed);
    auto answered = co_await std::move(sending);
    if (!answered) {
        const auto kind = answered.error().timed_out ? RemoteFailure::Kind::timed_out
                                                     : RemoteFailure::Kind::transport;
        co_return Err(RemoteFailure{kind, std::move(answered.error().text)});
    }
    // From here the permit belongs to the relay guard, so the slot stays taken while the body is
    // relayed, after this coroutine has returned.
    auto answer = head::relay_engine_response(std::move(*answered),
                                              head::RelayGuard(std::move(permit)), limits.answer);
    co_return co_await head::gather_unstreamed(std::move(answer), streamed);
}

std::chrono::nanoseconds remote_answer_limit(const AnswerLimits& limits, bool streamed) {
    // An unstreamed answer shows its head only when all of it is ready, so it gets the
    // whole-answer limit. With 30 s for that and a link allowance of 10 s, the wait is 40 s.
    const std::chrono::nanoseconds at_head = streamed ? limits.answer : limits.whole_answer;
    // Compared by subtraction because adding first could overflow the signed count, which is
    // undefined behaviour.
    if (at_head > std::chrono::nanoseconds::max() - limits.link_allowance)
        return std::chrono::nanoseconds::max();
    return at_head + limits.link_allowance;
}

awaitable<void> drop_local_forwarder(LocalForwarderSlot& slot) {
    // Waits for a lookup in progress, so a forwarder that is just being started is stopped as well
    // and not missed.
    auto locked = co_await slot.lock.lock();
    if (slot.forwarder)
        slot.forwarder->stop.cancel();
    slot.forwarder.reset();
}

}  // namespace velnor::node::pool::local_api
