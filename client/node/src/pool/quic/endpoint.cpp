#include "pool/quic/endpoint.hpp"

#include <fmt/format.h>

namespace velnor::node::pool::quic {

namespace asio = boost::asio;

std::string display(const CloseReason& reason) {
    switch (reason.kind) {
        case CloseReason::Kind::application:
            return fmt::format("closed by peer: {} {}", reason.code, reason.reason);
        case CloseReason::Kind::transport:
            return fmt::format("closed by peer: transport error {} {}", reason.code, reason.reason);
        case CloseReason::Kind::local:
            return "closed";
        case CloseReason::Kind::timed_out:
            return "timed out";
        case CloseReason::Kind::reset:
            return "reset by peer";
    }
    return "closed";
}

std::string short_id(const EndpointId& id) {
    return fmt::format("{:02x}", fmt::join(id.begin(), id.begin() + 5, ""));
}

// Until the transport lands, nothing binds: the node runs without direct
// links and every link goes through the hub.
struct Connection::State {};
struct Endpoint::Impl {
    EndpointId id{};
};

asio::awaitable<Status<std::string>> Connection::handshake() const {
    co_return Err(std::string("no QUIC transport"));
}
EndpointId Connection::peer_id() const {
    return {};
}
std::string Connection::alpn() const {
    return {};
}
asio::awaitable<Result<link::ByteStreamHalves, std::string>> Connection::open_bi() const {
    co_return Err(std::string("no QUIC transport"));
}
asio::awaitable<std::optional<link::ByteStreamHalves>> Connection::accept_bi() const {
    co_return std::nullopt;
}
void Connection::close(std::uint64_t, std::string_view) const {}
std::optional<CloseReason> Connection::close_reason() const {
    return CloseReason{};
}
PathSnapshot Connection::paths() const {
    return {};
}

Result<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(asio::any_io_executor,
                                                              EndpointConfig) {
    return Err(std::string("no QUIC transport"));
}
Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() = default;
const EndpointId& Endpoint::id() const {
    return impl_->id;
}
asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    return {};
}
EndpointAddr Endpoint::address() const {
    return {impl_->id, {}};
}
asio::awaitable<Result<Connection, std::string>> Endpoint::connect(const EndpointAddr&,
                                                                   std::string_view) {
    co_return Err(std::string("no QUIC transport"));
}
asio::awaitable<Connection> Endpoint::accept() {
    co_return Connection{};
}
asio::awaitable<void> Endpoint::close() {
    co_return;
}

}  // namespace velnor::node::pool::quic
