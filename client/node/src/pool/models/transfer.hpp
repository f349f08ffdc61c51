// One streamed HTTP GET for a model download, on libcurl: an optional open
// range, redirects followed, proxies from the environment (never for a
// loopback host), the system's certificate store, a connect limit and an
// inactivity limit but no limit on the whole transfer.
//
// The body is handed to the caller chunk by chunk and never collected here,
// so nothing is allocated after a size the server announces. The call
// blocks for the whole transfer: run it on the blocking pool. Raising the
// stop flag ends it within about a second, even while the server sends
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::node::pool::models {

struct TransferRequest {
    std::string url;
    std::uint64_t range_from = 0;  // above 0: "Range: bytes={range_from}-"
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{60'000};  // no data for this long fails
};

// What the transfer tells its caller, on the transfer's own thread.
class TransferHandler {
  public:
    virtual ~TransferHandler() = default;
    // Once, when the final answer's status and headers are in (before any
    // of its body). The header values are raw, empty when absent. False
    // ends the transfer without reading the body.
    virtual bool on_answer(unsigned status, std::string_view content_type,
                           std::string_view server) = 0;
    // Each piece of the body in order. False ends the transfer.
    virtual bool on_body(std::string_view chunk) = 0;
};

struct TransferEnd {
    enum class Kind {
        Completed,  // the whole body was read
        Refused,    // the handler ended it
        Stopped,    // the stop flag ended it
        Failed,     // the network or the library failed
    };
    Kind kind = Kind::Failed;
    bool answered = false;  // on_answer was called
    // For Failed: the error and its causes, outermost first, e.g.
    // "error sending request for url (https://…)", "SSL certificate problem: …".
    std::vector<std::string> error_chain;
};

TransferEnd run_transfer(const TransferRequest& request, TransferHandler& handler,
                         const std::atomic<bool>& stop);

}  // namespace velnor::node::pool::models
