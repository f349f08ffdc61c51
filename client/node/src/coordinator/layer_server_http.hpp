// HTTP requests to the local layer server: one POST on the worker's kept
// connections, its whole answer collected (status, headers, body). The
// layer server's status codes mean nothing to the callers; only whether the
// request went out and the answer could be read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace velnor::node::coordinator {

// The client for the layer server: up to 32 idle connections kept, TCP
// keep-alive probes after 120 s of idleness.
std::shared_ptr<net::HttpClient> make_local_inference_http_client();

struct LayerServerPost {
    std::string url;  // "http://127.0.0.1:{port}"
    std::vector<net::HttpHeader> headers;
    std::string body;
    std::chrono::milliseconds limit{300'000};  // the whole request, answer included
    std::size_t max_body_bytes = 0;            // a larger answer is a failed read
};

struct LayerServerAnswer {
    unsigned status = 0;
    std::vector<net::HttpHeader> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct LayerServerFailure {
    // False: the request never went out or got no answer (no connection, the
    // time limit, a request that could not be built). True: the answer's
    // head came but its body could not be read.
    bool answered = false;
    std::string text;
};

// A header value that can travel as it is: tab and the bytes 0x20 to 0x7E.
bool is_plain_header_value(std::string_view value);

// Sends the POST and reads the whole answer; runs the transfer on the
// blocking pool. A header value that is not plain fails before anything is
// sent.
boost::asio::awaitable<Result<LayerServerAnswer, LayerServerFailure>> post_to_layer_server(
    std::shared_ptr<net::HttpClient> client, LayerServerPost post);

}  // namespace velnor::node::coordinator
