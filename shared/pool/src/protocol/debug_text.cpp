#include "protocol/debug_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace velnor::protocol::debug {

namespace {

// Shortest digits that read back, in plain notation from 1e-4 up to below
// 1e16 (with ".0" on whole numbers) and as "1e16", "1.5e-7" outside it.
template <class F>
std::string shortest(F x) {
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    const F magnitude = std::fabs(x);
    if (x == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
        std::string s = fmt::format("{}", x);
        if (s.find_first_of(".e") == std::string::npos)
            s += ".0";
        return s;
    }
    // Shortest digits in scientific form: "1.5e-07", "1e+16".
    std::array<char, 64> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    std::string s(buf.data(), r.ptr);
    const std::size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.erase(0, 1);
    }
    const std::size_t nonzero = exponent.find_first_not_of('0');
    exponent = nonzero == std::string::npos ? "0" : exponent.substr(nonzero);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string of(float f) {
    return shortest(f);
}

std::string of(double d) {
    return shortest(d);
}

}  // namespace velnor::protocol::debug
