// One whole HTTP request of coordinator mode on a client that keeps its
// connections (the coordinator's, the local inference service's): the
// answer comes back whatever its status, or a failure that says whether an
// answer had begun to arrive. Runs the transfer on the blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace velnor::node::coordinator {

struct ExchangeFailure {
    // False: nothing was answered (not connected, not sent, or no answer
    // within the limit). True: the answer began but its body could not be
    // read to its end.
    bool answered = false;
    std::string text;
    int status = 0;  // the answer's status when `answered`
};

struct ExchangeRequest {
    std::string method = "POST";
    std::string url;
    std::string body;                      // sent as application/json when the method is POST
    std::chrono::milliseconds timeout{0};  // the whole request; zero: none
};

// Answers larger than this are refused as unreadable instead of being held.
inline constexpr std::size_t kMaxAnswerBytes = 64u * 1024u * 1024u;

boost::asio::awaitable<Result<net::HttpResponse, ExchangeFailure>> http_exchange(
    std::shared_ptr<net::HttpClient> client, ExchangeRequest request);

}  // namespace velnor::node::coordinator
