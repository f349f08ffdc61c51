// How much accelerator memory a node lends, and whether an address is one
// that only reaches this machine or its local network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/machine.hpp"

namespace velnor::protocol {

// GPU memory that a CUDA machine always keeps for itself.
inline constexpr std::uint64_t kCudaReserveBytes = 512ull << 20;
// RAM that a unified-memory machine always keeps for itself.
inline constexpr std::uint64_t kUnifiedReserveBytes = 1ull << 30;

// The lending share brought into [0.1, 0.9] (single precision); a value that
// is not a number gives 0.5.
float clamp_memory_fraction(float memory_fraction);

// The bytes of accelerator memory lent at this share: on CUDA the share of
// the card minus 512 MiB; on unified memory the share of the RAM, at most
// three quarters of it, minus 1 GiB; nothing without an accelerator.
std::uint64_t budget_for_fraction(const Machine& machine, float memory_fraction);

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Dotted-quad IPv4 (no leading zeros in an octet) or an RFC 4291 IPv6 text
// (with "::" and a trailing dotted quad; no zone suffix).
std::optional<IpAddress> parse_ip(std::string_view text);

// Loopback, link-local or private: 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16; ::1, fc00::/7, fe80::/10, and IPv4-mapped addresses by their
// IPv4 part.
bool is_private_ip(const IpAddress& address);

// True when the text (trimmed of white space) is an IP address, an IPv4
// address with a port, a bracketed IPv6 address with or without a port, for
// which is_private_ip holds. Names are never resolved: "localhost" is not
// private.
bool is_private_host(std::string_view host);

namespace detail {
// double -> u64 that truncates, gives 0 for negative values and NaN and the
// largest value beyond the range (a plain cast is undefined there).
std::uint64_t saturating_u64(double value);
}  // namespace detail

}  // namespace velnor::protocol
