// `velnor-node ctl`: drives a running node through its local API.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velnor::node {

// The ctl usage text, without a final line end.
const std::string& ctl_usage();

// The times ctl works with; the defaults are the real ones, tests shorten them.
struct CtlTimings {
    // Each whole request: connecting, sending and reading the entire answer.
    std::chrono::milliseconds request_timeout{15000};
    // Between two status requests of `wait`.
    std::chrono::milliseconds wait_poll_interval{2000};
};

// "on", "yes", "true", "1" / "off", "no", "false", "0", exactly; else
// "expected on or off".
Result<bool, std::string> parse_on_off(const std::optional<std::string>& word);

// A decimal number (optional sign, digits with an optional point, optional
// exponent) or inf, infinity, nan in any case, read as a 32-bit float; else
// "expected a number such as 0.5". No range check: the node applies its own.
Result<float, std::string> parse_fraction(const std::optional<std::string>& word);

// Runs one ctl command with the arguments after `ctl`; prints the answer on
// standard output.
boost::asio::awaitable<Result<Ok, std::string>> run_ctl(std::vector<std::string> args);
// The same with other times. `timings` must outlive the call.
boost::asio::awaitable<Result<Ok, std::string>> run_ctl(std::vector<std::string> args,
                                                        const CtlTimings& timings);

}  // namespace velnor::node
