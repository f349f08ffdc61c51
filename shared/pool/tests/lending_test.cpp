/*
 * Checks the arithmetic that turns a machine and a requested share into a memory budget, and the
 * text rules that tell a private host from others. Shares are clamped, applied to the memory and
 * reduced by a reserve, and the rows aim at the points where floats, NaN or unsigned subtraction
 * could go astray. The address tests first pin the parser alone, then the host decision with
 * brackets, ports and white space around such addresses. Most tests are tables whose failure
 * message names the row.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/lending.hpp"

using namespace velnor::protocol;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// RAM has a default because the budget of a cuda machine depends on the card's memory alone; one
// row below passes 0 to prove it.
Machine cuda(std::uint64_t vram, std::uint64_t ram = 32 * GiB) {
    return Machine{ram, Accelerator{Accelerator::Cuda{vram}}};
}

Machine apple(std::uint64_t ram) {
    return Machine{ram, Accelerator{Accelerator::AppleUnified{}}};
}

Machine none(std::uint64_t ram) {
    return Machine{ram, Accelerator{Accelerator::None{}}};
}

}  // namespace

TEST(ClampMemoryFraction, Table) {
    struct Case {
        float in;
        float out;
    };
    // Numbers under 0.1, minus infinity included, rise to 0.1, and numbers over 0.9 fall to 0.9.
    // NaN compares false with both limits, so a plain pair of comparisons would let it through; it
    // has to become 0.5 instead.
    const std::vector<Case> cases = {
        {0.5f, 0.5f},
        {0.05f, 0.1f},
        {0.95f, 0.9f},
        {0.1f, 0.1f},
        {0.9f, 0.9f},
        {0.7f, 0.7f},
        {0.0f, 0.1f},
        {-0.0f, 0.1f},
        {-1.0f, 0.1f},
        {std::numeric_limits<float>::denorm_min(), 0.1f},
        {std::numeric_limits<float>::max(), 0.9f},
        {kInf, 0.9f},
        {-kInf, 0.1f},
        {kNaN, 0.5f},
        {-kNaN, 0.5f},
        {std::numeric_limits<float>::signaling_NaN(), 0.5f},
    };
    for (const auto& c : cases) {
        const float got = clamp_memory_fraction(c.in);
        EXPECT_FALSE(std::isnan(got)) << c.in;
        // Exact equality works here because the results are the limits or the input itself, not
        // computed values.
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(BudgetForFraction, Table) {
    struct Case {
        const char* what;
        Machine machine;
        float fraction;
        std::uint64_t budget;
    };
    // For cuda the budget is memory times the clamped share, less 512 MiB: 8 GiB at 0.5 gives
    // 4294967296 - 536870912 = 3758096384. For Apple memory the share stops at three quarters and
    // 1 GiB is held back: 16 GiB at 0.9 gives 12 - 1 = 11 GiB. A reserve as large as the share or
    // larger gives 0, not a wrapped unsigned number. The largest RAM needs an integer cap that
    // divides first: 4611686018427387903 * 3 - 1073741824 = 13835058054208421885.
    const std::vector<Case> cases = {
        {"cuda 8 GiB at half", cuda(8 * GiB), 0.5f, 3758096384ull},
        {"cuda share below the floor counts as 0.1", cuda(8 * GiB), 0.05f, 322122560ull},
        {"cuda not-a-number lends like half", cuda(8 * GiB), kNaN, 3758096384ull},
        {"cuda infinity clamps to 0.9", cuda(8 * GiB), kInf, 7194070016ull},
        {"cuda share below the reserve", cuda(1 * GiB), 0.1f, 0},
        {"cuda exactly the reserve", cuda(1 * GiB), 0.5f, 0},
        {"cuda no memory", cuda(0), 0.9f, 0},
        // 0.7f widened is 0.699999988..., not 0.7: 17501991731 would be wrong.
        {"cuda single-precision share", cuda(24 * GiB), 0.7f, 17501991424ull},
        {"cuda largest card does not wrap", cuda(kMax), 0.9f, 16602069225997074432ull},
        {"cuda ignores the RAM", cuda(8 * GiB, 0), 0.5f, 3758096384ull},
        {"apple 16 GiB at half", apple(16 * GiB), 0.5f, 7 * GiB},
        {"apple three-quarter cap", apple(16 * GiB), 0.75f, 11 * GiB},
        {"apple cap above three quarters", apple(16 * GiB), 0.9f, 11 * GiB},
        {"apple 1 GiB lends nothing", apple(1 * GiB), 0.9f, 0},
        {"apple 1 GiB lends nothing at half", apple(1 * GiB), 0.5f, 0},
        {"apple largest RAM: cap in integers", apple(kMax), 0.9f, 13835058054208421885ull},
        {"none", none(64 * GiB), 0.9f, 0},
        {"none at half", none(64 * GiB), 0.5f, 0},
        {"default machine", Machine{}, 0.5f, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(budget_for_fraction(c.machine, c.fraction), c.budget) << c.what;
}

// C++ leaves the conversion of a double outside the integer's range undefined, so this helper must
// settle negative, NaN and too large values before it converts.
TEST(BudgetForFraction, ConversionSaturates) {
    using velnor::protocol::detail::saturating_u64;
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    EXPECT_EQ(saturating_u64(-0.0), 0u);
    EXPECT_EQ(saturating_u64(std::nan("")), 0u);
    EXPECT_EQ(saturating_u64(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(saturating_u64(1.9), 1u);
    // This is 2^64 - 2048, the largest double below 2^64, and it still converts exactly. The next
    // double is 2^64 itself, which has to saturate on the following line.
    EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568ull);
    EXPECT_EQ(saturating_u64(18446744073709551616.0), kMax);
    EXPECT_EQ(saturating_u64(1e30), kMax);
    EXPECT_EQ(saturating_u64(std::numeric_limits<double>::infinity()), kMax);
}

TEST(ParseIp, Forms) {
    using V6 = Ipv6Address;
    EXPECT_EQ(parse_ip("1.2.3.4"), IpAddress(Ipv4Address{1, 2, 3, 4}));
    EXPECT_EQ(parse_ip("255.255.255.255"), IpAddress(Ipv4Address{255, 255, 255, 255}));
    EXPECT_EQ(parse_ip("::"), IpAddress(V6{}));
    EXPECT_EQ(parse_ip("1:2:3:4:5:6:7:8"),
              IpAddress(V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}));
    // An address holds sixteen bytes, two for each group with the high byte first; bytes left out
    // of the braces are zero.
    EXPECT_EQ(parse_ip("1::"), IpAddress(V6{0, 1}));
    // A mapped address stays an IPv6 value after parsing; it is not turned into the IPv4 address
    // it carries.
    EXPECT_EQ(parse_ip("::FfFf:1.2.3.4"),
              IpAddress(V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
    EXPECT_EQ(parse_ip("1:2:3:4:5:6:1.2.3.4"),
              IpAddress(V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}));
    EXPECT_EQ(parse_ip("abcd:ef01::9"),
              IpAddress(V6{0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
    // The double colon may stand for a single zero group, here the eighth. After eight written
    // groups nothing is left for it, so that form is among the refused ones below.
    EXPECT_EQ(parse_ip("1:2:3:4:5:6:7::"),
              IpAddress(V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}));

    // A dotted tail fills two groups, so six may come before it; the last entry has seven and
    // would make nine. The parser takes bare addresses only: brackets, a zone such as %lo and
    // outer spaces are refused here, though is_private_host accepts brackets and spaces.
    for (const char* bad : {"",
                            "1.2.3",
                            "1.2.3.4.5",
                            "1.2.3.256",
                            "01.2.3.4",
                            "1.2.3.4 ",
                            "1..2.3",
                            "1.2.3.-4",
                            "1:2:3:4:5:6:7",
                            "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7:8::",
                            "::1:2:3:4:5:6:7:8",
                            ":1::",
                            "1::2:",
                            "1:::2",
                            "1::2::3",
                            ":::",
                            "12345::",
                            "1.2.3.4::",
                            "::1.2.3",
                            "::1.2.3.4.5",
                            "1.2.3.4:5::",
                            "g::",
                            "::1%lo",
                            "[::1]",
                            "1:2:3:4:5:6:7:1.2.3.4"}) {
        EXPECT_FALSE(parse_ip(bad).has_value()) << '"' << bad << '"';
    }
}

TEST(IsPrivateHost, Table) {
    const std::vector<std::pair<const char*, bool>> cases = {
        // Private and loopback IPv4, range edges included.
        {"10.1.2.3", true},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"172.16.0.0", true},
        {"172.31.0.1", true},
        {"172.31.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"169.254.0.9", true},
        {"169.253.0.9", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"8.8.8.8", false},
        // IPv6.
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[::1]", true},
        {"[[::1]]", true},
        {"fd12::1", true},
        {"fc00::", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"fe80::1", true},
        {"FE80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", false},
        {"::", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.7", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::192.168.1.7", false},
        {"::10.0.0.1", false},
        // With ports.
        {"10.1.2.3:8080", true},
        {"10.0.0.2:50052", true},
        {"10.0.0.1:0", true},
        {"10.0.0.1:65535", true},
        {"10.0.0.1:65536", false},
        {"10.0.0.1:", false},
        {"10.0.0.1:+1", false},
        {"8.8.8.8:53", false},
        {"[::1]:50052", true},
        {"[fe80::1]:50052", true},
        {"[::ffff:10.0.0.1]:1", true},
        {"[2001:db8::1]:443", false},
        {"[::1]:", false},
        {"[::1]:x", false},
        // An IPv6 address with a port must be bracketed.
        {"fe80::1:50052", false},
        // White space of any kind around the text.
        {" 10.1.2.3 ", true},
        {"\t10.0.0.1\n", true},
        {"\xC2\xA0"
         "10.0.0.1\xE2\x80\x83",
         true},
        {" [::1]:50052 ", true},
        {"10.0.0.1 :80", false},
        // Names are never resolved.
        {"localhost", false},
        {"localhost:8080", false},
        {"example.com", false},
        {"node.local", false},
        {"", false},
        {"   ", false},
        {"[]", false},
        {"010.0.0.1", false},
        {"::1%lo", false},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(is_private_host(host), expected) << '"' << host << '"';
}
