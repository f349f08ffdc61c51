/*
 * Works out how many bytes a machine lends for a given memory fraction, and tells whether an
 * address or host text is private. For the budget, the fraction is clamped, multiplied by the
 * accelerator's memory, converted with saturation and reduced by a reserve. For hosts, strict
 * hand-written parsers turn the text into address bytes, and the range checks look only at those
 * bytes. The parsers report bad text as an empty result or false, and is_private_host then answers
 * false. The two halves share no state.
 */
#include "protocol/lending.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/text.hpp"

namespace velnor::protocol {

namespace {

constexpr float kMinFraction = 0.1f;
constexpr float kMaxFraction = 0.9f;
constexpr float kFractionWhenNotANumber = 0.5f;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them and nothing
// before or after.
std::optional<Ipv4Address> parse_ipv4(std::string_view s) {
    Ipv4Address out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit stays unread and
        // fails as a missing dot or as left-over text.
        while (pos < s.size() && pos - start < 3 && is_digit(s[pos])) {
            value = value * 10 + static_cast<unsigned>(s[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255)
            return std::nullopt;
        // "010" could be read as octal by other parsers; refuse the ambiguity.
        if (pos - start > 1 && s[start] == '0')
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != s.size())
        return std::nullopt;
    return out;
}

// Reads the colon-separated 16-bit groups of one side of a "::" (or of the
// whole address). A dotted quad may stand for the last two groups.
bool parse_ipv6_groups(std::string_view part, bool allow_ipv4_last, std::uint16_t* groups,
                       std::size_t& count) {
    // No text means no groups, which is how the empty side of "::1" or "fe80::" passes.
    count = 0;
    if (part.empty())
        return true;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = part.find(':', pos);
        const bool last = colon == std::string_view::npos;
        const std::string_view piece =
            part.substr(pos, last ? std::string_view::npos : colon - pos);
        // Catches a stray colon at the start or end of a part, as in "1:2:" or ":::".
        if (piece.empty())
            return false;
        if (last && allow_ipv4_last && piece.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4(piece);
            if (!v4 || count + 2 > 8)
                return false;
            groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return true;
        }
        // The count is checked before the write below, since the callers' arrays hold eight
        // groups. Four digits at most also keep value within 16 bits.
        if (piece.size() > 4 || count >= 8)
            return false;
        unsigned value = 0;
        for (char c : piece) {
            const int v = text::hex_value(c);
            if (v < 0)
                return false;
            value = (value << 4) | static_cast<unsigned>(v);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (last)
            return true;
        pos = colon + 1;
    }
}

std::optional<Ipv6Address> parse_ipv6(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::string_view head = s;
    std::string_view tail;
    const std::size_t gap = s.find("::");
    const bool compressed = gap != std::string_view::npos;
    if (compressed) {
        head = s.substr(0, gap);
        tail = s.substr(gap + 2);
        if (tail.find("::") != std::string_view::npos)
            return std::nullopt;
    }
    std::uint16_t head_groups[8] = {};
    std::uint16_t tail_groups[8] = {};
    std::size_t n_head = 0;
    std::size_t n_tail = 0;
    // A dotted quad may only end the whole address, so the head may hold one only when no "::"
    // follows it.
    if (!parse_ipv6_groups(head, !compressed, head_groups, n_head))
        return std::nullopt;
    if (compressed && !parse_ipv6_groups(tail, true, tail_groups, n_tail))
        return std::nullopt;
    // "::" stands for at least one group of zeros.
    if (compressed ? n_head + n_tail > 7 : n_head != 8)
        return std::nullopt;
    std::uint16_t groups[8] = {};
    std::copy(head_groups, head_groups + n_head, groups);
    // The tail is set flush right and the groups between stay zero: "fe80::1" puts 0xfe80 in group
    // 0 and 1 in group 7.
    std::copy(tail_groups, tail_groups + n_tail, groups + (8 - n_tail));
    Ipv6Address out{};
    // Bytes are stored in network order, high byte first, which the prefix tests in
    // is_private_ipv6 rely on.
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return out;
}

bool is_port(std::string_view s) {
    if (s.empty())
        return false;
    unsigned value = 0;
    for (char c : s) {
        if (!is_digit(c))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long run of digits is refused before value can overflow.
        if (value > 65535)
            return false;
    }
    return true;
}

// "a.b.c.d:port" or "[ipv6]:port".
std::optional<IpAddress> parse_socket_address(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // The brackets separate the colons of the address from the one before the port, which is
        // required here; "[::1]" alone is refused.
        const auto v6 = parse_ipv6(s.substr(1, close - 1));
        const std::string_view rest = s.substr(close + 1);
        if (!v6 || rest.empty() || rest.front() != ':' || !is_port(rest.substr(1)))
            return std::nullopt;
        return IpAddress{*v6};
    }
    // A bare IPv6 address also has colons, but the text before its last one is no dotted quad, so
    // it fails here and is left to parse_ip.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto v4 = parse_ipv4(s.substr(0, colon));
    if (!v4 || !is_port(s.substr(colon + 1)))
        return std::nullopt;
    return IpAddress{*v4};
}

bool is_private_ipv4(const Ipv4Address& a) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31);
}

bool is_private_ipv6(const Ipv6Address& a) {
    constexpr Ipv6Address loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == loopback)
        return true;
    // The mask drops the lowest bit of the first byte, so both 0xFC and 0xFD match the seven-bit
    // prefix.
    if ((a[0] & 0xFE) == 0xFC)  // fc00::/7, unique local
        return true;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)  // fe80::/10, link-local
        return true;
    // ::ffff:a.b.c.d is an IPv4 address in IPv6 clothing.
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a[10] == 0xFF && a[11] == 0xFF;
    if (mapped)
        return is_private_ipv4({a[12], a[13], a[14], a[15]});
    return false;
}

}  // namespace

float clamp_memory_fraction(float memory_fraction) {
    // std::max/min pass a NaN straight through, so it is caught first.
    if (std::isnan(memory_fraction))
        return kFractionWhenNotANumber;
    // Infinities are clamped like other numbers: plus infinity gives 0.9 and minus infinity 0.1.
    return std::min(std::max(memory_fraction, kMinFraction), kMaxFraction);
}

namespace detail {

std::uint64_t saturating_u64(double value) {
    // 2^64 is exact in double; everything below it that is not negative
    // converts without overflow.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Written as a negated comparison so that a NaN, which compares false with everything, also
    // gives 0.
    if (!(value > 0.0))
        return 0;
    // Converting a double outside the integer's range is undefined behaviour, so 2^64 itself must
    // already saturate here. Smaller values lose their fraction in the cast.
    if (value >= kTwoTo64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace detail

std::uint64_t budget_for_fraction(const Machine& machine, float memory_fraction) {
    // Widened unchanged: 0.7f enters as the single-precision value just
    // below 0.7, not as the double nearest to 0.7.
    const double share = static_cast<double>(clamp_memory_fraction(memory_fraction));
    const auto less_reserve = [](std::uint64_t bytes, std::uint64_t reserve) {
        // The subtraction is unsigned and would wrap to a huge budget if the reserve were larger
        // than the share.
        return bytes > reserve ? bytes - reserve : 0;
    };
    return std::visit(
        [&](const auto& acc) -> std::uint64_t {
            using T = std::decay_t<decltype(acc)>;
            if constexpr (std::is_same_v<T, Accelerator::Cuda>) {
                const std::uint64_t lent =
                    detail::saturating_u64(share * static_cast<double>(acc.vram_bytes));
                return less_reserve(lent, kCudaReserveBytes);
            } else if constexpr (std::is_same_v<T, Accelerator::AppleUnified>) {
                const std::uint64_t ram = machine.total_ram_bytes;
                // At most three quarters of the RAM is lent, so fractions above 0.75 gain nothing:
                // with 16 GiB and 0.9 the share of 14.4 GiB is cut to 12 GiB before the reserve.
                // Dividing before multiplying keeps the product from overflowing.
                const std::uint64_t lent =
                    std::min(detail::saturating_u64(share * static_cast<double>(ram)), ram / 4 * 3);
                return less_reserve(lent, kUnifiedReserveBytes);
            } else {
                // Any other kind of accelerator lends nothing, whatever the fraction.
                return 0;
            }
        },
        machine.accelerator.value);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    // The order does not affect the result: a lone dotted quad fills only two of the eight groups
    // IPv6 needs, so no text satisfies both parsers.
    if (auto v4 = parse_ipv4(text))
        return IpAddress{*v4};
    if (auto v6 = parse_ipv6(text))
        return IpAddress{*v6};
    return std::nullopt;
}

bool is_private_ip(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address))
        return is_private_ipv4(*v4);
    return is_private_ipv6(std::get<Ipv6Address>(address));
}

bool is_private_host(std::string_view host) {
    std::string_view s = text::trim(host);
    // The form with a port is tried while the brackets are still there; stripping first would turn
    // "[::1]:80" into "::1]:80", which no parser accepts.
    if (const auto addr = parse_socket_address(s))
        return is_private_ip(*addr);
    // Reached by addresses without a port, so "[::1]" is reduced to "::1" for parse_ip.
    while (!s.empty() && s.front() == '[')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ']')
        s.remove_suffix(1);
    if (const auto addr = parse_ip(s))
        return is_private_ip(*addr);
    // Host names end here, "localhost" included, because no name is looked up.
    return false;
}

}  // namespace velnor::protocol
