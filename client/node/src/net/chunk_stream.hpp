// An answer body that arrives piece by piece (an engine's answer, a remote
// head's answer, the relay over either), consumed by one task.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::net {

// The next piece, or no piece at the end of the body; an error ends it too.
using ChunkItem = Result<std::optional<std::string>, platform::IoError>;

class ChunkStream {
  public:
    virtual ~ChunkStream() = default;
    // Not called again after the end or an error.
    virtual boost::asio::awaitable<ChunkItem> next() = 0;
};

}  // namespace velnor::net
