/*
 * Writes a QUIC endpoint address as a small JSON text and reads it back. Reading has two stages:
 * the JSON first fills a struct of plain strings, then the id and each address go through strict
 * readers of their own. The first failure ends the parse, so a caller gets a complete address or
 * none. Both directions keep to the same size limit, so a text written here is not refused for its
 * length.
 */
#include "pool/p2p/peer_addr.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/json_map.hpp"
#include "protocol/json_write.hpp"
#include "protocol/key_text.hpp"

namespace velnor::node::pool::p2p {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The text as it is read, before its members are checked.
struct PeerAddrText {
    std::string id;
    std::vector<std::string> addrs;
};

json::ReadStatus from_json(const json::Value& v, PeerAddrText& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct EndpointAddr")
        .required("id", out.id)
        .required("addrs", out.addrs)
        .finish();
}

std::string address_text(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // Brackets keep the port's colon apart from those inside an IPv6 address; read_address insists
    // on them.
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    // Five digits suffice for 65535 and keep the sum below at 99999 or less, so it cannot
    // overflow. Leading zeros pass: "00080" is read as 80.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "192.168.1.5:4433" or "[fe80::1]:4433"; an IPv6 address needs its brackets.
std::optional<udp::endpoint> read_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        // In "[fe80::1]:4433" the close is at 8: the host is the 7 characters from 1, and the port
        // starts at 10.
        const auto close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Split at the first colon, so a bare "fe80::1:4433" leaves ":1:4433" as the port, which
        // read_port refuses.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto port_number = read_port(port);
    if (!port_number || host.empty())
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    // A bracketed IPv4 address parses, but is refused here.
    if (ec || address.is_v6() != bracketed)
        return std::nullopt;
    return udp::endpoint(address, *port_number);
}

std::optional<quic::EndpointId> read_id(std::string_view text) {
    // Only the form this node writes: lower-case digits.
    for (const char c : text) {
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f'))
            return std::nullopt;
    }
    return protocol::public_key_from_hex(text);
}

}  // namespace

std::optional<std::string> peer_addr_text(const quic::EndpointAddr& addr) {
    json::Writer writer;
    writer.begin_object();
    writer.member("id", fmt::format("{:02x}", fmt::join(addr.id, "")));
    writer.key("addrs");
    writer.begin_array();
    for (const udp::endpoint& endpoint : addr.addrs)
        writer.string_value(address_text(endpoint));
    writer.end_array();
    writer.end_object();
    std::string text = writer.take();
    // Too long gives none, not a shortened list.
    if (text.size() > kMaxPeerAddrBytes)
        return std::nullopt;
    return text;
}

std::optional<quic::EndpointAddr> parse_peer_addr(std::string_view text) {
    // Checked before parsing, which bounds the work a text can cause.
    if (text.size() > kMaxPeerAddrBytes)
        return std::nullopt;
    auto read = json::read<PeerAddrText>(text);
    if (!read)
        return std::nullopt;
    quic::EndpointAddr addr;
    const auto id = read_id(read->id);
    if (!id)
        return std::nullopt;
    addr.id = *id;
    addr.addrs.reserve(read->addrs.size());
    for (const std::string& entry : read->addrs) {
        auto endpoint = read_address(entry);
        if (!endpoint)
            return std::nullopt;
        addr.addrs.push_back(*endpoint);
    }
    return addr;
}

}  // namespace velnor::node::pool::p2p
