/*
 * Builds server frames and takes client frames apart on plain byte strings, without touching a
 * socket. The caller appends received bytes to one buffer and calls take_frame() until it gives
 * nullopt; whole frames leave the front of the buffer and a partial one stays for the next read.
 * Fragments of a data message come out as separate frames, with `fin` telling the last one.
 */
#include "test_hub/ws_frames.hpp"

#include <openssl/evp.h>

#include <array>

#include "protocol/crypto.hpp"

namespace velnor::test_hub {

std::string_view opcode_name(Opcode op) {
    switch (op) {
        case Opcode::continuation:
            return "continuation";
        case Opcode::text:
            return "text";
        case Opcode::binary:
            return "binary";
        case Opcode::close:
            return "close";
        case Opcode::ping:
            return "ping";
        case Opcode::pong:
            return "pong";
    }
    // Reached just by a value cast from a number that names no enumerator.
    return "unknown";
}

std::string encode_frame(Opcode op, std::string_view payload) {
    std::string out;
    // The top bit marks the frame as final; the low four bits hold the opcode, so text becomes
    // 0x81.
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
    const std::uint64_t size = payload.size();
    // The shortest length form is used: 125 fits in this byte, 126 to 65535 take a marker of 126
    // and two bytes, and 65536 upwards a marker of 127 and eight. The top bit stays clear, which
    // means unmasked.
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    // High byte first: 4001 is sent as 0x0F 0xA1. A reason may have at most 123 bytes if the close
    // frame is to keep within the 125 allowed for control frames.
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(reason);
    return out;
}

Result<std::optional<ClientFrame>, std::string> take_frame(std::string& buffer,
                                                           std::size_t max_payload) {
    // char may be signed, so without the cast a byte such as 0x81 would turn negative in the tests
    // and shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    if (buffer.size() < 2)
        return std::optional<ClientFrame>();
    ClientFrame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    if ((byte(0) & 0x70) != 0)
        return Err(std::string("reserved bits set"));
    const std::uint8_t op = byte(0) & 0x0F;
    switch (op) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA:
            frame.op = static_cast<Opcode>(op);
            break;
        default:
            return Err("reserved opcode " + std::to_string(op));
    }
    if ((byte(1) & 0x80) == 0)
        return Err(std::string("an unmasked frame from the client"));
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t at = 2;
    if (size == 126) {
        if (buffer.size() < 4)
            return std::optional<ClientFrame>();
        // The bytes 0x01 0x2C give 300.
        size = (std::uint64_t{byte(2)} << 8) | byte(3);
        at = 4;
    } else if (size == 127) {
        if (buffer.size() < 10)
            return std::optional<ClientFrame>();
        size = 0;
        for (std::size_t i = 2; i < 10; ++i)
            size = (size << 8) | byte(i);
        at = 10;
    }
    const bool control = op >= 0x8;
    if (control && (!frame.fin || size > 125))
        return Err(std::string("a fragmented or long control frame"));
    // Checked before waiting for the payload, so an oversized frame is refused from its header
    // alone instead of being buffered.
    if (size > max_payload)
        return Err("a frame of " + std::to_string(size) + " bytes");
    // The 4 is the mask: a frame of 5 payload bytes needs 2 + 4 + 5 = 11. Until then the buffer is
    // left as it was and the header is read again next time.
    if (buffer.size() < at + 4 + size)
        return std::optional<ClientFrame>();
    std::array<std::uint8_t, 4> mask{byte(at), byte(at + 1), byte(at + 2), byte(at + 3)};
    at += 4;
    frame.payload = buffer.substr(at, size);
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] =
            static_cast<char>(static_cast<std::uint8_t>(frame.payload[i]) ^ mask[i % 4]);
    // Bytes after this frame belong to the next one and stay.
    buffer.erase(0, at + size);
    return std::optional<ClientFrame>(std::move(frame));
}

std::string websocket_accept(std::string_view key) {
    // The key goes in as the text received, not decoded, followed by the fixed GUID of the
    // protocol. The SHA-1 digest of 20 bytes becomes 28 base64 characters.
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<std::uint8_t, 20> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr);
    return crypto::base64_encode(std::span<const std::uint8_t>(digest.data(), size));
}

}  // namespace velnor::test_hub
