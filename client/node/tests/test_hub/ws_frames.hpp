// The server's half of the websocket wire format (RFC 6455), small enough to
// keep in full view: the test hub needs to do what a library would not let
// it, such as stay silent while the node pings, answer nothing, or cut a
// connection at a chosen moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::test_hub {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// "text", "binary", "close", ... as the record names frames.
std::string_view opcode_name(Opcode op);

// One whole frame from the server: final, unmasked.
std::string encode_frame(Opcode op, std::string_view payload);

// A close frame's payload: the code, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

struct ClientFrame {
    Opcode op = Opcode::text;
    bool fin = true;
    std::string payload;  // unmasked
};

// Takes one frame from the front of `buffer` when it holds a whole one;
// nullopt when more bytes are needed. Refuses frames a client must not send
// (unmasked, reserved bits or opcodes, fragmented or long control frames)
// and payloads over `max_payload`.
Result<std::optional<ClientFrame>, std::string> take_frame(std::string& buffer,
                                                           std::size_t max_payload);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

}  // namespace velnor::test_hub
