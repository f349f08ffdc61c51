// Waits until a started engine is ready: the worker's RPC port accepts a
// connection, or the head's HTTP health route answers 2xx. Either wait ends
// early with the engine's end text when the engine ends meanwhile.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/engine/process.hpp"

namespace velnor::node::pool::engine {

inline constexpr auto kPortPollPeriod = std::chrono::milliseconds(250);
inline constexpr auto kHealthPollPeriod = std::chrono::seconds(1);
inline constexpr auto kHealthRequestLimit = std::chrono::seconds(5);

// Connects to `address` ("host:port", an IPv6 host in brackets) every
// 250 ms. Always tries once, even with a zero limit. At the limit:
// "{address} not listening after {whole seconds}s".
boost::asio::awaitable<Status<std::string>> wait_port_open(
    const EngineHandle& engine, std::string address, std::chrono::steady_clock::duration limit);

// GETs "{base_url}/health" every second, each request limited to 5 s. At
// the limit: "head not healthy after {whole seconds}s".
boost::asio::awaitable<Status<std::string>> wait_engine_health(
    const EngineHandle& engine, std::string base_url, std::chrono::steady_clock::duration limit);

}  // namespace velnor::node::pool::engine
