// How a hub session failed: the text is what the log shows ("Pool session
// ended error=…"); the kind tells the causes apart without reading it.
#pragma once

#include <cstdint>
#include <string>

namespace velnor::node::pool {

enum class SessionErrorKind : std::uint8_t {
    network,   // no connection, or it broke: connect, a send, a ping, a cut stream
    silence,   // the hub said nothing within a limit: the handshake's or the session's
    protocol,  // the hub spoke otherwise than this node: another protocol, an
               // unexpected or unreadable handshake message
    rejected,  // the hub refused the node: "rejected: {reason}"
    internal,  // an exception out of the session's own code
};

struct SessionError {
    SessionErrorKind kind = SessionErrorKind::network;
    std::string text;

    bool operator==(const SessionError&) const = default;
};

}  // namespace velnor::node::pool
