// Stand-in for llama.cpp's llama-server, enough for the node's engine code
// and for the head proxy and local API tests that reach an engine.
//
// "--list-devices" prints FAKE_DEVICES (default: one CUDA0 device of
// 8192 MiB) to standard output, or to standard error with
// FAKE_DEVICES_STREAM=stderr, after FAKE_DEVICES_SLEEP_MS, and exits.
//
// Otherwise it serves HTTP on --host/--port:
//   GET  /health               503 for FAKE_HEALTH_LOADING_MS after it starts
//                              listening, then 200; FAKE_HEALTH_STATUS fixes
//                              the status instead
//   GET  /metrics              Prometheus text of its token counters
//   POST /v1/chat/completions  OpenAI form, plain or streamed (SSE)
//   POST /v1/completions       the same for text completion
// With "--rpc host:port,..." it reaches every RPC server while it loads, as
// the real one does: it connects, sends a greeting and waits for the server
// to echo it (the stand-in rpc-server does), keeping the connection open;
// /health answers 503 until then. A server it cannot reach, or that does
// not echo, aborts it ("Failed to connect to ..."), as the real one aborts.
// FAKE_RPC_IGNORE=1 leaves the list unused (tests of the command line).
// Every route but /health wants "Authorization: Bearer KEY" with the key of
// --api-key-file (its first line) or --api-key, when one is given.
//
// Answers are deterministic: the content is "echo:" followed by the last
// user message (or the prompt), one token per word, cut to max_tokens
// (finish_reason "length"); usage counts the words of the request and of
// the answer. FAKE_STREAM_DELAY_MS waits between streamed chunks.
// FAKE_REQUEST_LOG=path appends one JSON line per request
// ({"method","target","authorization","body"}).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fake_llama_answers.hpp"
#include "listener.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_write.hpp"
#include "standin.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = velnor::json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using namespace fake_llama;

constexpr const char* kDefaultDevices =
    "ggml_cuda_init: found 1 CUDA devices:\n"
    "  Device 0: NVIDIA GeForce RTX 4070, compute capability 8.9, VMM: yes\n"
    "Available devices:\n"
    "  CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)\n";

struct Server {
    standin::Settings settings;
    std::string api_key;
    std::string alias;
    Clock::time_point listening_since;
    std::atomic<bool> rpc_loading{false};
    std::atomic<std::uint64_t> prompt_tokens{0};
    std::atomic<std::uint64_t> predicted_tokens{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<int> processing{0};
    std::mutex log_mutex;
};

http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                        http::status status, std::string body,
                                        const char* type = "application/json; charset=utf-8") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "fake-llama-server");
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    // These statuses carry no body (Beast refuses to send one).
    if (status != http::status::no_content && status != http::status::not_modified) {
        res.body() = std::move(body);
    }
    res.prepare_payload();
    return res;
}

template <typename Stream>
void write_chunk(Stream& stream, const std::string& data) {
    const std::string event = "data: " + data + "\n\n";
    asio::write(stream, http::make_chunk(asio::buffer(event)));
}

template <typename Stream>
void stream_completion(Stream& stream, Server& server, const http::request<http::string_body>& req,
                       const Completion& c, bool chat, std::uint64_t id) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::server, "fake-llama-server");
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    http::write_header(stream, sr);

    const long long delay = server.settings.number("FAKE_STREAM_DELAY_MS").value_or(0);
    for (std::size_t i = 0; i < c.answer.size(); ++i) {
        json::Value chunk = envelope(server.alias, id, chat, true);
        json::Value choices = json::Value::array();
        choices.push_back(
            choice(chat, true, (i > 0 ? " " : "") + c.answer[i], std::nullopt, i == 0));
        chunk.set("choices", std::move(choices));
        write_chunk(stream, json::to_text(chunk));
        if (delay > 0) {
            standin::sleep_ms(delay);
        }
    }
    json::Value last = envelope(server.alias, id, chat, true);
    json::Value choices = json::Value::array();
    choices.push_back(choice(chat, true, "", c.finish_reason, c.answer.empty()));
    last.set("choices", std::move(choices));
    last.set("usage", usage(c));
    write_chunk(stream, json::to_text(last));
    if (c.include_usage) {
        json::Value u = envelope(server.alias, id, chat, true);
        u.set("choices", json::Value::array());
        u.set("usage", usage(c));
        write_chunk(stream, json::to_text(u));
    }
    write_chunk(stream, "[DONE]");
    asio::write(stream, http::make_chunk_last());
}

void log_request(Server& server, const http::request<http::string_body>& req) {
    auto path = server.settings.get("FAKE_REQUEST_LOG");
    if (!path) {
        return;
    }
    json::Value line = json::Value::object();
    line.set("method", std::string(req.method_string()));
    line.set("target", std::string(req.target()));
    line.set("authorization", std::string(req[http::field::authorization]));
    line.set("body", req.body());
    std::lock_guard lock(server.log_mutex);
    std::ofstream(*path, std::ios::app) << json::to_text(line) << "\n";
}

// Values written as the real server writes them: doubles with six
// significant digits, so a count of 1234567 reads "1.23457e+06".
std::string metrics_text(const Server& server) {
    std::ostringstream m;
    m << "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
      << "# TYPE llamacpp:prompt_tokens_total counter\n"
      << "llamacpp:prompt_tokens_total " << static_cast<double>(server.prompt_tokens.load()) << "\n"
      << "# HELP llamacpp:tokens_predicted_total Number of generation tokens processed.\n"
      << "# TYPE llamacpp:tokens_predicted_total counter\n"
      << "llamacpp:tokens_predicted_total " << static_cast<double>(server.predicted_tokens.load())
      << "\n"
      << "# HELP llamacpp:predicted_tokens_seconds Average generation throughput in tokens/s.\n"
      << "# TYPE llamacpp:predicted_tokens_seconds gauge\n"
      << "llamacpp:predicted_tokens_seconds " << (server.predicted_tokens.load() > 0 ? 42.5 : 0)
      << "\n"
      << "# HELP llamacpp:requests_processing Number of requests processing.\n"
      << "# TYPE llamacpp:requests_processing gauge\n"
      << "llamacpp:requests_processing " << server.processing.load() << "\n"
      << "# HELP llamacpp:requests_deferred Number of requests deferred.\n"
      << "# TYPE llamacpp:requests_deferred gauge\n"
      << "llamacpp:requests_deferred 0\n";
    return m.str();
}

// Answers one request; false when the connection must close.
bool handle(tcp::socket& socket, Server& server, const http::request<http::string_body>& req) {
    log_request(server, req);
    const std::string target(req.target());
    auto send = [&](http::response<http::string_body> res) {
        const bool keep = res.keep_alive();
        http::write(socket, res);
        return keep;
    };
    if (target == "/health" && req.method() == http::verb::get) {
        if (auto fixed = server.settings.number("FAKE_HEALTH_STATUS")) {
            return send(reply(req, static_cast<http::status>(*fixed), "{\"status\":\"fixed\"}"));
        }
        const long long loading = server.settings.number("FAKE_HEALTH_LOADING_MS").value_or(0);
        if (server.rpc_loading ||
            Clock::now() - server.listening_since < std::chrono::milliseconds(loading)) {
            return send(
                reply(req, http::status::service_unavailable,
                      json::to_text(error_body(503, "Loading model", "unavailable_error"))));
        }
        return send(reply(req, http::status::ok, "{\"status\":\"ok\"}"));
    }
    if (!server.api_key.empty() && req[http::field::authorization] != "Bearer " + server.api_key) {
        return send(
            reply(req, http::status::unauthorized,
                  json::to_text(error_body(401, "Invalid API Key", "authentication_error"))));
    }
    if (target == "/metrics" && req.method() == http::verb::get) {
        return send(
            reply(req, http::status::ok, metrics_text(server), "text/plain; version=0.0.4"));
    }
    const bool chat = target == "/v1/chat/completions" || target == "/chat/completions";
    const bool text = target == "/v1/completions" || target == "/completions";
    if ((chat || text) && req.method() == http::verb::post) {
        auto body = json::parse(req.body());
        if (!body || !body->is_object()) {
            return send(reply(req, http::status::bad_request,
                              json::to_text(error_body(400, "Failed to parse the request body",
                                                       "invalid_request_error"))));
        }
        const Completion c = complete(*body, chat);
        const std::uint64_t id = ++server.requests;
        ++server.processing;
        server.prompt_tokens += c.prompt_tokens;
        server.predicted_tokens += c.answer.size();
        bool keep = true;
        if (c.stream) {
            stream_completion(socket, server, req, c, chat, id);
            keep = false;
        } else {
            json::Value v = envelope(server.alias, id, chat, false);
            json::Value choices = json::Value::array();
            choices.push_back(choice(chat, false, joined(c.answer), c.finish_reason, true));
            v.set("choices", std::move(choices));
            v.set("usage", usage(c));
            keep = send(reply(req, http::status::ok, json::to_text(v)));
        }
        --server.processing;
        return keep;
    }
    return send(reply(req, http::status::not_found,
                      json::to_text(error_body(404, "File Not Found", "not_found_error"))));
}

void serve(tcp::socket socket, Server& server) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    try {
        for (;;) {
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            if (ec) {
                return;
            }
            if (!handle(socket, server, req)) {
                socket.shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
        }
    } catch (const std::exception& e) {
        // The client went away mid-answer: the server goes on with the next
        // connection and says so on standard error, where its log goes.
        std::fprintf(stderr, "connection ended: %s\n", e.what());
    }
}

std::string read_key(int argc, char** argv) {
    if (auto file = standin::arg_value(argc, argv, "--api-key-file")) {
        std::ifstream in(*file);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        return line;
    }
    return standin::arg_value(argc, argv, "--api-key").value_or("");
}

// Connects to each endpoint of the comma-separated list, trades a greeting
// with it and keeps the connections open for the life of the program.
void reach_rpc_servers(const std::string& list, Server& server) {
    static std::vector<tcp::socket> kept;
    static asio::io_context io;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string endpoint = list.substr(from, comma - from);
        from = comma + 1;
        if (endpoint.empty())
            continue;
        const std::size_t colon = endpoint.rfind(':');
        boost::system::error_code ec;
        tcp::socket socket(io);
        if (colon != std::string::npos) {
            std::string host = endpoint.substr(0, colon);
            if (host.size() > 2 && host.front() == '[')
                host = host.substr(1, host.size() - 2);
            const auto address = asio::ip::make_address(host, ec);
            if (!ec)
                socket.connect(tcp::endpoint(address, static_cast<unsigned short>(
                                                          std::stoi(endpoint.substr(colon + 1)))),
                               ec);
        }
        if (colon == std::string::npos || ec) {
            std::fprintf(stderr, "ggml-rpc.cpp: Failed to connect to %s\n", endpoint.c_str());
            std::abort();
        }
        const std::string greeting = "velnor-standin-rpc-hello";
        std::string echoed(greeting.size(), '\0');
        asio::write(socket, asio::buffer(greeting), ec);
        if (!ec)
            asio::read(socket, asio::buffer(echoed), ec);
        if (ec || echoed != greeting) {
            std::fprintf(stderr, "Remote RPC server crashed or returned malformed response\n");
            std::abort();
        }
        kept.push_back(std::move(socket));
    }
    server.rpc_loading = false;
}

}  // namespace

int main(int argc, char** argv) {
    static Server server;  // shared with detached connection threads
    server.settings = standin::Settings::load();
    const auto& s = server.settings;
    standin::record(s, argc, argv);

    if (standin::has_arg(argc, argv, "--list-devices")) {
        standin::sleep_ms(s.number("FAKE_DEVICES_SLEEP_MS").value_or(0));
        const std::string devices = s.text("FAKE_DEVICES", kDefaultDevices);
        std::FILE* out = s.text("FAKE_DEVICES_STREAM", "stdout") == "stderr" ? stderr : stdout;
        std::fwrite(devices.data(), 1, devices.size(), out);
        std::fflush(out);
        return static_cast<int>(s.number("FAKE_EXIT_CODE").value_or(0));
    }

    standin::schedule_exit(s);
    standin::sleep_ms(s.number("FAKE_LISTEN_DELAY_MS").value_or(0));

    server.api_key = read_key(argc, argv);
    server.alias = standin::arg_value(argc, argv, "--alias").value_or("fake-model");
    const std::string host = standin::arg_value(argc, argv, "--host").value_or("127.0.0.1");
    const auto port = static_cast<unsigned short>(
        std::stoi(standin::arg_value(argc, argv, "--port").value_or("8080")));

    // Like the real server: its log on standard error, and exit status 1
    // when the port cannot be bound.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    if (standin::listen_on(acceptor, host, port, asio::socket_base::max_listen_connections)) {
        std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %u\n",
                     host.c_str(), port);
        return 1;
    }
    server.listening_since = Clock::now();
    std::fprintf(stderr, "srv  llama_server: listening on http://%s:%u\n", host.c_str(), port);
    auto rpc = standin::arg_value(argc, argv, "--rpc");
    if (rpc && s.number("FAKE_RPC_IGNORE").value_or(0) == 0) {
        server.rpc_loading = true;
        std::thread([list = *rpc] { reach_rpc_servers(list, server); }).detach();
    }
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::thread([socket = std::move(socket)]() mutable {
            serve(std::move(socket), server);
        }).detach();
    }
}
