// The test hub: a stand-in for the pool's hub that the integration tests run
// the real `velnor-node pool` against. It serves the websocket
// "/pool/v1/ws" on the loopback interface, greets each connection with a
// challenge, checks the hello's signature, welcomes or rejects, sends
// orders signed with the test key (and every kind of bad one) on command,
// and records everything (see record.hpp). On the same port it answers the
// signed route request, POST "/pool/v1/route", from a script (route.hpp).
//
// Commands arrive as text lines (control port or standard input); each gets
// one answer line, "ok", "ok {detail}" or "error {text}". Orders and frames
// go to the current connection: the newest one still open. The order
// commands answer "ok {counter}" once the frame is written.
//
//   order <json>              sign and send <json> as the inner order
//   assign <json>             the same for {"type":"assign", <json>'s members}
//   release <generation>      the same for {"type":"release","generation":N}
//   bare <json>               send <json> as it is, outside any envelope
//   raw <text>                send <text> as one text frame
//   garbage                   send a text frame that is not JSON
//   replay                    send the last signed envelope again, unchanged
//   expired <secs> [json]     signed, with expires = now - secs
//   wrong-node [json]         signed for another node id
//   wrong-session [json]      signed for another session (the previous
//                             connection's nonce when there was one)
//   bad-sig [json]            signed, then one bit of the signature flipped
//   malformed [json]          signed body without `expires`
//   counter <n>               the next signed order carries counter n
//                             (counters start at 1 on every connection)
//   ping [payload]            send a ping frame
//   close [code [reason]]     send a close frame (default 1000)
//   drop                      cut the TCP connection without a close frame
//   silence / speak           stop / resume answering: no challenge, welcome,
//                             pong or reply to a close, on this connection and
//                             new ones (frames are still read and recorded)
//   refuse [n] / accept       close the next n (default: all) connections at
//                             once, before the upgrade / stop refusing
//   protocol <n>              the protocol of later challenges (default 2)
//   reject <reason> / welcome answer later hellos with reject / with welcome
//   ping-first on|off         send a ping before each challenge
//   challenge-delay <ms>      wait this long before each challenge
//   status                    "ok {json}": the current connection's state
//   route <status> <type> [body]
//                             answer later route requests with this status,
//                             content type ("-": none) and body (the rest of
//                             the line); no arguments: back to the default,
//                             503 with a pool status (see route.hpp)
//   route-hex <status> <type> <hex>
//                             the same with the body's bytes in hex
//   api <name> <status> <type> [body] / api <name>
//   api-hold <name> <ms> / api-cut <name> <bytes> [ms] | off
//                             the answers of the pool status and of the
//                             routes a node passes on for its local callers
//                             (see pool_api.hpp)
//   links                     "ok [...]": the relayed links so far (see
//                             link_relay.hpp)
//   link-wait <ms>            how long a link opened later waits for its
//                             accept (10 s at first)
//   quit                      stop the hub
//
//   to <node id> <command>    run <command> with the newest open connection
//                             of that node as the current one (a hub with
//                             several nodes)
//
// The [json] of the bad-order commands defaults to the last order signed,
// or {"type":"release","generation":0} before the first.
//
// On the same port the pool status and the signed pass-through routes
// (pool_api.hpp) answer from scripts of their own.
//
// On the same port the link relay, "/pool/v1/link" (link_relay.hpp), joins
// two nodes' link websockets; it offers each opened link to the target's
// newest joined connection with a signed `link` order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/identity.hpp"
#include "test_hub/link_relay.hpp"
#include "test_hub/orders.hpp"
#include "test_hub/pool_api.hpp"
#include "test_hub/record.hpp"
#include "test_hub/route.hpp"
#include "test_hub/ws_frames.hpp"

namespace velnor::test_hub {

struct HubOptions {
    std::uint16_t port = 0;          // 0: any free port
    std::uint16_t control_port = 0;  // 0: any free port
    std::uint16_t protocol = 2;      // of the challenges
    std::string record_path;         // empty: no record
};

class Hub {
  public:
    Hub(boost::asio::io_context& io, HubOptions options, protocol::SigningKey key);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    std::uint16_t port() const;
    std::uint16_t control_port() const;

    // Starts accepting websocket and control connections.
    void start();

    // Runs one command line; gives its answer line.
    std::string execute(std::string_view line);

  private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    boost::asio::awaitable<void> accept_websockets();
    boost::asio::awaitable<void> accept_control();
    boost::asio::awaitable<void> serve_control(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> serve(ConnectionPtr c);
    boost::asio::awaitable<void> greet(ConnectionPtr c);
    boost::asio::awaitable<void> read_frames(ConnectionPtr c, std::string buffer);
    void on_message(const ConnectionPtr& c, Opcode op, const std::string& payload);
    void on_hello(const ConnectionPtr& c, const json::Value& hello);

    // Writes one frame; false (and the connection ends) when it cannot.
    bool send(const ConnectionPtr& c, Opcode op, std::string_view payload, std::string_view what,
              const std::function<void(json::Writer&)>& fields = {});
    void end(const ConnectionPtr& c, std::string_view reason);
    ConnectionPtr current() const;

    std::string run_command(std::string_view line);
    // The order commands.
    // To `to`, or to the current connection when it is null.
    Result<std::string, std::string> send_order(std::string_view order, std::string_view what,
                                                const std::function<void(Seal&)>& spoil_seal,
                                                bool spoil_sig, ConnectionPtr to = nullptr);
    // A link offer, to the newest joined connection of the node.
    Result<std::string, std::string> send_offer(std::string_view node_id, std::string_view order);
    std::string order_or_last(std::string_view args) const;

    boost::asio::io_context& io_;
    HubOptions options_;
    protocol::SigningKey key_;
    Record record_;
    RouteEndpoint route_{record_};
    PoolApi api_{record_};
    LinkRelay links_{io_, record_, [this](std::string_view node_id, std::string_view order) {
                         return send_offer(node_id, order);
                     }};
    boost::asio::ip::tcp::acceptor websockets_;
    boost::asio::ip::tcp::acceptor control_;

    std::map<std::uint64_t, ConnectionPtr> open_;  // by connection number
    // Set while a "to <node id> ..." command runs: the node its order goes to.
    std::optional<std::string> addressed_;
    std::uint64_t next_id_ = 1;
    std::string last_nonce_;      // of the last challenge
    std::string previous_nonce_;  // of the challenge before it

    // Behaviour set by commands.
    std::uint16_t protocol_;
    bool silent_ = false;
    std::optional<std::uint64_t> refuse_;  // connections still to refuse; max: all
    std::optional<std::string> reject_reason_;
    bool ping_first_ = false;
    std::uint64_t challenge_delay_ms_ = 0;
    std::string last_order_;  // the inner order of the last signed order
};

}  // namespace velnor::test_hub
