// Range requests for tensors and share pieces: one GET with "Range:
// bytes=FROM-TO", answered 206 or refused, its body handed over chunk by
// chunk. The transfer runs on the blocking pool; dropping the wait (a role's
// cancellation) stops it within about a second.
//
// Limits: 15 s to connect, an idle limit while reading (no data for that
// long fails the attempt), none on the whole request; a loopback host is
// never reached through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velnor::node::pool::seed {

// The settings shared by every range fetch of a pool run.
struct RangeClient {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{60'000};
    // Failed attempts are repeated twice, after retry_unit × 2 and
    // retry_unit × 4 (4 s and 8 s).
    std::chrono::milliseconds retry_unit{2'000};
    // Attempts per fetch.
    int attempts = 3;
};

// The wait before attempt `attempt` (0-based; 0 for the first).
std::chrono::milliseconds retry_wait(const RangeClient& client, int attempt);

// Receives the body of a 206 answer on a blocking thread, in order. False
// stops the transfer (the sink keeps its own reason).
class RangeSink {
  public:
    virtual ~RangeSink() = default;
    virtual bool on_body(std::string_view chunk) = 0;
};

struct RangeAnswer {
    enum class Kind {
        Completed,  // a 206 answer, its whole body read
        Status,     // any other status; nothing of its body was read
        Stopped,    // the sink stopped it
        Failed,     // no answer, or the body broke off
    };
    Kind kind = Kind::Failed;
    unsigned status = 0;
    std::string error;  // Failed: the HTTP client's error text
};

// One GET of bytes [offset, offset + len) of `url` (len above 0).
boost::asio::awaitable<RangeAnswer> range_get(const RangeClient& client, std::string url,
                                              std::uint64_t offset, std::uint64_t len,
                                              std::shared_ptr<RangeSink> sink);

}  // namespace velnor::node::pool::seed
