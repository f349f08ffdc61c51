#include "pool/seed/range_fetch.hpp"

namespace velnor::node::pool::seed {
std::chrono::milliseconds retry_wait(const RangeClient& client, int attempt) {
    return attempt <= 0 ? std::chrono::milliseconds{0} : client.retry_unit * (1 << attempt);
}
boost::asio::awaitable<RangeAnswer> range_get(const RangeClient&, std::string, std::uint64_t,
                                              std::uint64_t, std::shared_ptr<RangeSink>) {
    co_return RangeAnswer{RangeAnswer::Kind::Failed, 0, "not built"};
}
}  // namespace velnor::node::pool::seed
