// Hidden-state forwarding: a binary frame from the coordinator runs through
// this node's layers on the local layer server (a forward step), or, on the
// node that holds the last layer, through the last layers and the sampler
// (a generate step). The framed TCP fast path is tried first, HTTP after it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "coordinator/worker_state.hpp"

namespace velnor::node::coordinator {

// How the inference handlers reach the local layer server.
struct LayerServerLink {
    std::shared_ptr<net::HttpClient> client;
    LayerServerPorts ports;
    WorkerTimings timings;
    // The largest hidden states taken from the layer server (and from the
    // coordinator, whose frames are limited to the same).
    std::size_t max_hidden_state_bytes = 256u << 20;

    std::string http_url() const;
};

// Handles the whole payload of one binary frame. Failures are logged and
// give nothing; the coordinator then gets no answer for that step.
boost::asio::awaitable<HandlerReply> forward_hidden_states(std::string payload,
                                                           std::string layer_folder,
                                                           InferenceSessions& sessions,
                                                           const LayerServerLink& link);

}  // namespace velnor::node::coordinator
