// The relay of an answer body from the engine (or a remote head) to a
// client: each piece passed on as it comes, with an optional limit on the
// silence between pieces, while a guard is held for the relay's life.
//
// The head proxy holds the request's in-flight mark; the local API holds a
// mark too, or a permit of its "remote slots" semaphore:
//
//   auto body = relay_engine_chunks(std::move(engine_body), RelayGuard(std::move(mark)),
//                                   idle_limit);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "net/chunk_stream.hpp"

namespace velnor::node::pool::head {

// The error that ends a relayed body when no piece came within its idle
// limit (kind: timed out).
inline constexpr std::string_view engine_stopped_sending = "the engine stopped sending";

// Whatever a relay keeps alive until its body ends: any movable value,
// released by its destructor.
class RelayGuard {
  public:
    RelayGuard() = default;
    template <typename G>
    explicit RelayGuard(G guard) : held_(std::make_unique<Held<G>>(std::move(guard))) {}

    bool holds() const { return held_ != nullptr; }
    void release() { held_.reset(); }

  private:
    struct Base {
        virtual ~Base() = default;
    };
    template <typename G>
    struct Held final : Base {
        explicit Held(G g) : guard(std::move(g)) {}
        G guard;
    };
    std::unique_ptr<Base> held_;
};

// The pieces of `chunks` as they come, unchanged. With an idle limit, each
// wait for the next piece lasts at most that long from the moment it is
// asked for; then the relay ends with the error engine_stopped_sending. The
// guard is released when the relay ends (its end, an error, or the limit)
// or is dropped unfinished.
std::unique_ptr<net::ChunkStream> relay_engine_chunks(
    std::unique_ptr<net::ChunkStream> chunks, RelayGuard guard,
    std::optional<std::chrono::nanoseconds> idle_limit);

// The largest answer body gathered whole before it goes to the client.
inline constexpr std::size_t whole_answer_gather_limit = 8 * 1024 * 1024;

// An answer that is not streamed, read whole from `chunks` (a relay) so the
// client gets it in one write with its length: the body's bytes, or, when
// the body is longer than `limit` or fails before its end, a stream of the
// bytes read so far followed by the rest (or the failure), as the relay
// alone would have given them.
boost::asio::awaitable<std::variant<std::string, std::unique_ptr<net::ChunkStream>>>
gather_whole_body(std::unique_ptr<net::ChunkStream> chunks,
                  std::size_t limit = whole_answer_gather_limit);

// The instant `limit` from now; thirty years from now when that instant is
// past what the clock can hold.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit);

}  // namespace velnor::node::pool::head
