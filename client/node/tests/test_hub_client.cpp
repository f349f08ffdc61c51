/*
 * Starts the hub as a child process, learns its ports from a file, and then talks to it over two
 * separate paths. Commands go through one blocking loopback connection, a line out and a line
 * back. Events come from the record file, which is read anew at every look, so waiting means
 * polling it until a match appears or the time is up. The two paths are not synchronised: an
 * answered command does not promise that its effects are recorded yet.
 */
#include "test_hub_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velnor::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kAnswerLimit = 10s;
constexpr auto kPollEvery = 20ms;

// A file that cannot be opened reads as empty, so events() gives an empty list while there is no
// record.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The caller owns the descriptor returned. SOCK_CLOEXEC keeps it out of programs the test starts
// later.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the test hub's control port");
    }
    return fd;
}

}  // namespace

std::string HubEvent::text(std::string_view key) const {
    const json::Value* v = line.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::uint64_t> HubEvent::number(std::string_view key) const {
    const json::Value* v = line.find(key);
    // Negative numbers, fractions and strings give nullopt, which keeps a recorded 0 apart from an
    // absent member.
    if (v == nullptr || v->kind() != json::Kind::unsigned_integer)
        return std::nullopt;
    return v->as_u64();
}

// dir_ is declared before record_ and therefore exists when this path is built from it.
TestHub::TestHub(const TestHubOptions& options) : record_(dir_.path / "record.jsonl") {
    const auto ports_file = dir_.path / "ports";
    // Port 0 lets the system choose a free port, so tests can run side by side; the hub reports
    // the choice in the port file.
    std::vector<std::string> args{
        "--port", "0", "--port-file", ports_file.string(), "--record", record_.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    ChildOptions child_options;
    child_options.timeout = std::chrono::hours(1);  // ended by the destructor
    child_ = std::make_unique<Child>(bin_dir() / "velnor-test-hub", args, child_options);

    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    while (!std::filesystem::exists(ports_file)) {
        // Throwing here still destroys the members already built, child_ among them. The control
        // socket is opened as the last step, so none is open at this point.
        if (std::chrono::steady_clock::now() > give_up)
            throw std::runtime_error("the test hub did not start");
        std::this_thread::sleep_for(kPollEvery);
    }
    std::istringstream ports(read_all(ports_file));
    std::string control_word;
    unsigned port = 0;
    unsigned control_port = 0;
    // Expects a line such as "40123 control 40124": the hub's port, the word, the control port.
    ports >> port >> control_word >> control_port;
    if (!ports || control_word != "control")
        throw std::runtime_error("the test hub's port file is not as expected");
    port_ = static_cast<std::uint16_t>(port);
    control_ = connect_loopback(static_cast<std::uint16_t>(control_port));
}

// After this body the members go in reverse order, so child_ ends before the directory that holds
// its files.
TestHub::~TestHub() {
    if (control_ >= 0)
        ::close(control_);
    // The child's destructor kills the hub.
}

std::string TestHub::hub_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TestHub::ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/pool/v1/ws";
}

std::string TestHub::answer(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::size_t sent = 0;
    while (sent < out.size()) {
        // send() may take part of the line, hence the loop. MSG_NOSIGNAL turns a broken connection
        // into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(control_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return "error the test hub's control connection broke";
        sent += static_cast<std::size_t>(n);
    }
    const auto give_up = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
        // Looked at before polling, since an earlier recv() may already have brought this line.
        // What follows the line end stays in pending_.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return reply;
        }
        if (std::chrono::steady_clock::now() > give_up)
            return "error the test hub did not answer";
        pollfd p{control_, POLLIN, 0};
        // The short wait of 50 ms brings control back to the deadline check even when nothing
        // arrives.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "error the test hub's control connection broke";
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> TestHub::command(std::string_view line) {
    const std::string reply = answer(line);
    if (reply == "ok")
        return std::string();
    // "ok 12" gives "12"; a bare "ok" was handled above and gives an empty string, which is
    // distinct from nullopt.
    if (reply.starts_with("ok "))
        return reply.substr(3);
    // The failure is not fatal: the test goes on, so callers that depend on the command must check
    // for nullopt.
    ADD_FAILURE() << "test hub command `" << line << "`: " << reply;
    return std::nullopt;
}

std::vector<HubEvent> TestHub::events() const {
    const std::string content = read_all(record_);
    std::vector<HubEvent> out;
    std::size_t at = 0;
    for (;;) {
        const auto end = content.find('\n', at);
        if (end == std::string::npos)
            break;  // a line still being written, or none
        auto parsed = json::parse(std::string_view(content).substr(at, end - at));
        at = end + 1;
        if (!parsed) {
            ADD_FAILURE() << "a record line is not JSON: " << parsed.error().text();
            continue;
        }
        HubEvent event;
        event.line = std::move(parsed).value();
        // A line without a numeric "ms" keeps 0.
        if (const auto* ms = event.line.find("ms"); ms != nullptr && ms->is_number())
            event.ms = static_cast<std::int64_t>(ms->number());
        event.conn = event.number("conn").value_or(0);
        event.event = event.text("event");
        out.push_back(std::move(event));
    }
    return out;
}

// `from` is an index into events(), so passing the size of an earlier events() result skips what
// was there then. `match` sees the same events again in each round and should have no side
// effects.
std::optional<HubEvent> TestHub::wait_for(const std::function<bool(const HubEvent&)>& match,
                                          std::chrono::milliseconds limit, std::size_t from) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto all = events();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (match(all[i]))
                return all[i];
        }
        // Tested after the look at the record, so a limit of 0 ms still checks it once.
        if (std::chrono::steady_clock::now() > give_up)
            return std::nullopt;
        std::this_thread::sleep_for(kPollEvery);
    }
}

std::optional<HubEvent> TestHub::wait_received(std::string_view type,
                                               std::chrono::milliseconds limit,
                                               std::size_t from) const {
    // The captured view stays valid because wait_for() finishes before the caller's argument goes
    // away.
    return wait_for([type](const HubEvent& e) { return e.event == "received" && e.type() == type; },
                    limit, from);
}

std::optional<HubEvent> TestHub::wait_event(std::string_view event, std::chrono::milliseconds limit,
                                            std::size_t from) const {
    return wait_for([event](const HubEvent& e) { return e.event == event; }, limit, from);
}

}  // namespace velnor::testing
