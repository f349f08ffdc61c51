// The test hub's link relay, "/pool/v1/link": it joins two nodes' websockets
// into one link, as the pool's hub does.
//
//   GET /pool/v1/link?to=<node id>&purpose=rpc|api&generation=<n>   (opening)
//   GET /pool/v1/link?accept=<stream id>                            (accepting)
//
// Both are signed (x-velnor-node, x-velnor-ts, x-velnor-nonce, x-velnor-sig
// over "GET", the path with its query and an empty body; the key named in
// "x-velnor-node" must be the one that signed); a request whose signature
// does not verify is answered 401. An opening request names a node that has
// a joined session: the relay makes a stream id (32 hexadecimal digits),
// sends that session a signed `link` order {stream, from, purpose,
// generation}, and upgrades the opener, whose messages then wait in its
// connection until the target accepts. An accepting request must come from
// the offer's target, for a stream still waiting. Other refusals: 400 for a
// request that is no websocket upgrade or has no readable query, 404 for a
// target without a session or an unknown stream, 403 for an accept from
// another node, 409 for a stream already accepted.
//
// Once paired, every message of one side goes to the other unchanged (same
// kind, same payload, in order); pings and pongs are dropped. A Close from
// one side goes on to the other side, whose messages are still carried until
// it answers with its own Close; that answer goes back to the first side and
// both connections close. A side that drops its connection drops the other
// side's too. An opener not accepted in time (the link-wait, 10 s at first)
// gets a Close (1000) and its connection closes.
//
// The record's lines:
//   {"event":"link","conn":4,"method":"GET","path":"/pool/v1/link?accept=..",
//    "headers":[[..],..],"node":"<x-velnor-node>","sig_ok":true,"status":101,
//    "stream":".."}                      (every request; "stream" once known)
//   {"event":"link_offer","stream":"..","to":"..","counter":3}
//   {"event":"link_paired","stream":".."}
//   {"event":"link_ended","stream":"..","up":N,"down":N,"reason":".."}
// `up` counts payload bytes from the opener to the accepter, `down` the other
// way.
//
// Commands (see hub.hpp):
//   links             "ok [{stream, from, to, purpose, generation, state, up,
//                     down}, ...]" in the order the links were opened; state
//                     is "waiting", "paired" or "ended"
//   link-wait <ms>    how long later opened links wait for their accept
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "test_hub/record.hpp"

namespace velnor::test_hub {

inline constexpr std::string_view kLinkPath = "/pool/v1/link";

class LinkRelay {
  public:
    // Sends `order` (the JSON of an order) signed to the newest joined
    // session of node `node_id`: the order's counter, or why it could not.
    using OfferSender = std::function<Result<std::string, std::string>(std::string_view node_id,
                                                                       std::string_view order)>;

    LinkRelay(boost::asio::io_context& io, Record& record, OfferSender send_offer);
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    // Whether a request target is the relay's: the path, then a query or
    // nothing.
    static bool serves(std::string_view target);

    // Answers one request whose head (up to and with the blank line) has been
    // read; `rest` holds the bytes read after it.
    boost::asio::awaitable<void> serve(std::uint64_t conn, boost::asio::ip::tcp::socket socket,
                                       std::string head, std::string rest);

    // Runs "links" or "link-wait" with its arguments; gives the answer line.
    std::string command(std::string_view word, std::string_view args);

  private:
    struct Side;
    struct Stream;
    using StreamPtr = std::shared_ptr<Stream>;

    // Carries one direction of a paired stream until it ends.
    boost::asio::awaitable<void> carry(StreamPtr stream, bool up);
    void finish(const StreamPtr& stream, std::string_view reason);

    boost::asio::io_context& io_;
    Record& record_;
    OfferSender send_offer_;
    std::vector<StreamPtr> streams_;  // in the order they were opened
    std::map<std::string, StreamPtr> by_id_;
    std::chrono::milliseconds wait_{10'000};
};

}  // namespace velnor::test_hub
