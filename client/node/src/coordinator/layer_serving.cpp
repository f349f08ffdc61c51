/*
 * Brings a layer range into service: old server stopped, weights fetched, new server started and
 * put into the shared slot. handle_layer_assignment drives these steps and reports each one
 * through the send callback. The download and the server are runs of the same Python script in
 * different modes. The slot is read and changed under its lock, while the range and the ready flag
 * are separate shared values; ready turns true after the new server is in the slot. A server owns
 * its child process and a background task that empties its pipes.
 */
#include "coordinator/layer_serving.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "coordinator/layer_server_http.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace velnor::node::coordinator {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "velnor_node::ws_worker";
constexpr std::string_view kDownloadLog = "download";
// Makes a wait hand back its error code as a value, so a cancelled timer or a closed pipe does not
// throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kDownloadAttempts = 3;
// The ready line is read through a buffer of this size; a longer first line
// is no ready line.
constexpr std::size_t kReadyLineLimit = 8 * 1024;

// Used for display; a range of 4 and 7 gives "4-7".
std::string range_text(LayerRange range) {
    return fmt::format("{}-{}", range.first, range.second);
}

// Whether the folder holds weights already; a folder that cannot be listed holds none.
bool holds_weights(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return false;
    // increment(ec) reports a failure through ec instead of throwing. Listing trouble part-way
    // therefore also ends in false, and the download is run.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        const std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name))
            continue;
        // ".safetensors" has 12 characters, and the size test keeps the subtraction from wrapping
        // on shorter names. "model.safetensors" has 17, so the comparison starts at index 5. One
        // matching name is enough.
        if (name == "config.json" ||
            (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0))
            return true;
    }
    return false;
}

// Logs each line by itself, without its line ending: "a\r\nb" gives "a" and "b". A newline at the
// very end adds no empty line.
void log_lines(std::string_view target, std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        LOG_INFO(target, line);
        // Needed for a last line without a newline: npos + 1 wraps to 0, so the removal below
        // would take nothing away and the loop would not end.
        if (end == std::string_view::npos)
            break;
        output.remove_prefix(end + 1);
    }
}

bool blank(std::string_view s) {
    return text::trim(s).empty();
}

// Reads and drops a pipe's bytes until it ends.
asio::awaitable<void> drain_pipe(asio::posix::stream_descriptor& pipe) {
    char buffer[8192];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
        // End of file and real errors are treated alike: either way there is nothing more to read.
        if (ec)
            co_return;
    }
}

// Owns the server's output pipes for as long as the server may write.
asio::awaitable<void> drain_output(platform::OwnedFd out_fd, platform::OwnedFd err_fd) {
    auto ex = co_await asio::this_coro::executor;
    // release() hands the descriptor over to the stream, which closes it from then on, so it has
    // one owner at a time.
    asio::posix::stream_descriptor out(ex, out_fd.release());
    asio::posix::stream_descriptor err(ex, err_fd.release());
    // Both pipes are read at the same time. Reading one to its end first would let the other fill
    // up and block the server.
    co_await (drain_pipe(out) && drain_pipe(err));
}

struct ReadyLine {
    bool ended = false;  // the output ended before a whole line
    std::string line;
};

asio::awaitable<Result<ReadyLine, std::string>> read_ready_line(
    asio::posix::stream_descriptor& out) {
    std::string buffer;
    // The buffer is capped, so a first line without a newline within the limit ends with an error
    // and takes the Err path below.
    auto [ec, n] = co_await asio::async_read_until(
        out, asio::dynamic_buffer(buffer, kReadyLineLimit), '\n', kTuple);
    // n counts up to and including the newline. The read may have fetched bytes beyond it; those
    // are dropped.
    if (!ec)
        co_return ReadyLine{false, buffer.substr(0, n)};
    if (ec == asio::error::eof)
        co_return ReadyLine{true, buffer};
    co_return Err(ec.message());
}

// Kills the child and waits for its end, at most `limit` (a child that takes
// longer is reaped when its handle goes).
asio::awaitable<void> kill_and_reap(runtime::ChildProcess& child, std::chrono::milliseconds limit) {
    if (!child.kill())
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other, so a child that does not end holds the caller up
    // for no longer than the limit.
    co_await (child.wait_exit() || timer.async_wait(kTuple));
}

// The message is built before the wait: g++ 12 destroys an aggregate
// temporary built inside a co_await expression twice.
asio::awaitable<void> send_state(const SendReport& send, std::string state, std::string detail) {
    WorkerMessage message{WorkerMessage::StateUpdate{std::move(state), std::move(detail)}};
    co_await send(std::move(message));
}

}  // namespace

// The range is part of the name, so "models/x" with 4 and 7 gives "models/x/inference_layers_4_7".
// Each range thus has its own folder, and weights found there are not mistaken for those of
// another range.
std::string layer_folder(const std::string& model_folder, const std::optional<LayerRange>& range) {
    if (!range)
        return model_folder;
    // Always a forward slash: the range is read back from after the last one.
    return fmt::format("{}/inference_layers_{}_{}", model_folder, range->first, range->second);
}

// ---- The layer server --------------------------------------------------------------

LayerServerSlot::LayerServerSlot() = default;
// Defined here, where LayerServer is a complete type.
LayerServerSlot::~LayerServerSlot() = default;

WsWorkerShared::WsWorkerShared()
    : local_inference_http_client(make_local_inference_http_client()) {}
WsWorkerShared::~WsWorkerShared() = default;

LayerServer::LayerServer(runtime::ChildProcess child, runtime::TaskHandle drain)
    : child_(std::move(child)), drain_(std::move(drain)) {}

LayerServer::~LayerServer() {
    drain_.abort();
    // The child's own destructor kills and reaps it when it still runs.
}

// The child is killed first and the drain aborted last, so the pipes are still being emptied while
// the child goes down.
asio::awaitable<void> LayerServer::stop(std::chrono::milliseconds limit) {
    co_await kill_and_reap(child_, limit);
    drain_.abort();
}

asio::awaitable<Status<std::string>> download_layer_weights(const LayerServingConfig& config,
                                                            const std::string& folder,
                                                            LayerRange range) {
    // The lambda holds its own copy of the path. Listing a folder can block, so it runs on the
    // blocking pool and not on the coroutine's executor.
    auto listing = [path = fs::path(folder)] { return holds_weights(path); };
    if (co_await runtime::run_blocking(listing)) {
        LOG_INFO(kLog, fmt::format("Layer weights already present at {}", folder));
        co_return Ok{};
    }
    const std::string script = config.scripts.find_worker_script(kLayerScript);
    const std::string python = config.scripts.find_worker_python();
    runtime::ProcessOptions options;
    options.program = python;
    options.args = {script,
                    "--mode",
                    "download",
                    "--model-dir",
                    folder,
                    "--coordinator",
                    config.coordinator_http_base,
                    "--layer-start",
                    fmt::format("{}", range.first),
                    "--layer-end",
                    fmt::format("{}", range.second)};
    auto run = co_await runtime::run_captured(std::move(options), config.timings.download_limit);
    if (!run) {
        const runtime::RunFailure& failure = run.error();
        if (failure.kind == runtime::RunFailure::Kind::timed_out)
            co_return Err(fmt::format(
                "Layer download timed out after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(config.timings.download_limit)
                    .count()));
        co_return Err(platform::display(failure.error));
    }
    const std::string err = text::utf8_lossy(run->err);
    const std::string out = text::utf8_lossy(run->out);
    // The script's error output is logged on success as well; on failure it also becomes the error
    // text.
    log_lines(kDownloadLog, err);
    // code is an optional, and an empty one does not equal 0, so a run without an exit code counts
    // as failed and shows as "?" below.
    if (run->status.code == 0) {
        LOG_INFO(kLog, fmt::format("Layer download result: {}", text::trim(out)));
        co_return Ok{};
    }
    // Error output is the preferred explanation; the exit code and standard output serve when it
    // is blank.
    if (!blank(err))
        co_return Err(fmt::format("Layer download failed: {}", err));
    const std::string code = run->status.code ? fmt::format("{}", *run->status.code) : "?";
    co_return Err(fmt::format("Layer download failed: exit={} stdout={}", code, text::trim(out)));
}

// Returns a server just when its first line was read and the process is still alive. On each later
// failure the child is killed and waited for before the error is returned.
asio::awaitable<Result<std::unique_ptr<LayerServer>, std::string>> start_inference_server(
    const LayerServingConfig& config, const std::string& folder, LayerRange range) {
    const std::string script = config.scripts.find_worker_script(kLayerScript);
    const std::string python = config.scripts.find_worker_python();
    const std::uint16_t port = config.ports.http_port;
    LOG_INFO(kLog, "Starting persistent inference server", log::kv("port", port),
             log::kv("layers", range_text(range)));
    runtime::ProcessOptions options;
    options.program = python;
    options.args = {script,
                    "--mode",
                    "serve",
                    "--model-dir",
                    folder,
                    "--layer-start",
                    fmt::format("{}", range.first),
                    "--layer-end",
                    fmt::format("{}", range.second),
                    "--port",
                    fmt::format("{}", port)};
    options.stdin_from = runtime::Inherit{};
    auto spawned = runtime::spawn_piped(std::move(options));
    if (!spawned)
        co_return Err(fmt::format("Failed to start inference server: {}",
                                  platform::display(spawned.error())));

    auto ex = co_await asio::this_coro::executor;
    // From here this descriptor owns the pipe. On failure its destructor closes it; on success
    // release() passes the pipe on to the drain task.
    asio::posix::stream_descriptor out(ex, spawned->out.release());
    // A server that did not come up must not keep the ports: it is stopped
    // before the failure is reported.
    std::optional<Result<ReadyLine, std::string>> ready;
    {
        asio::steady_timer limit(ex, config.timings.server_ready_limit);
        // A race: index 0 means that the read finished, whether with a line, an early end or an
        // error. If the timer wins, the read is cancelled and ready stays empty.
        auto first = co_await (read_ready_line(out) || limit.async_wait(kTuple));
        if (first.index() == 0)
            ready = std::move(std::get<0>(first));
    }
    // The order of the tests matters, since each one relies on those before it: ready must be set
    // before its result is looked at, and hold a value before its fields are. The last test
    // catches a process that printed its line and then exited.
    std::string problem;
    if (!ready)
        problem = fmt::format(
            "Inference server startup timed out ({}s)",
            std::chrono::duration_cast<std::chrono::seconds>(config.timings.server_ready_limit)
                .count());
    else if (!*ready)
        problem = fmt::format("Failed to read server stdout: {}", ready->error());
    else if ((*ready)->ended)
        problem = "Inference server closed its output before its ready line";
    else if (auto ended = spawned->child.try_wait())
        problem = fmt::format("Inference server exited after its ready line ({})",
                              runtime::display(*ended));
    if (!problem.empty()) {
        co_await kill_and_reap(spawned->child, config.timings.server_stop_limit);
        co_return Err(std::move(problem));
    }
    LOG_INFO(kLog, fmt::format("Inference server ready: {}", text::trim((*ready)->line)));

    // The rest of the output is read and dropped, so that a busy server never
    // blocks on a full pipe.
    runtime::TaskHandle drain = runtime::spawn_task(
        ex, drain_output(platform::OwnedFd(out.release()), std::move(spawned->err)),
        "layer server output");
    // The child moves into the LayerServer together with the handle of the task that now owns both
    // pipes.
    co_return std::make_unique<LayerServer>(std::move(spawned->child), std::move(drain));
}

asio::awaitable<void> stop_layer_server(WsWorkerShared& shared, std::chrono::milliseconds limit) {
    // Held through the stop, so that an assignment cannot put another server into the slot
    // meanwhile. The move empties the slot, and a second call finds nothing to stop.
    auto guard = co_await shared.inference_server.lock.lock();
    if (auto server = std::move(shared.inference_server.server))
        co_await server->stop(limit);
}

// ---- The assignment ----------------------------------------------------------------

asio::awaitable<void> handle_layer_assignment(CoordinatorMessage::LayerAssignment assignment,
                                              WsWorkerShared& shared,
                                              const LayerServingConfig& config, SendReport send) {
    const LayerRange range{assignment.layer_start, assignment.layer_end};
    const std::string layers = range_text(range);
    // Not a coroutine itself: it returns send_state's awaitable. The strings are moved into that
    // coroutine's parameters, and send lives in this frame for as long as the reports are awaited.
    auto report = [&send](std::string state, std::string detail) {
        return send_state(send, std::move(state), std::move(detail));
    };
    const std::string ready_detail =
        fmt::format("Layers {} loaded, inference server running", layers);

    const std::optional<LayerRange> before = shared.layer_range.get();
    // An unset range compares unequal, so a first assignment is not taken for a repeat.
    const bool same = before == range;
    LOG_INFO(kLog, "Received layer assignment", log::kv("layers", layers),
             log::kv("gen", assignment.generation),
             log::kv("skip_download", assignment.skip_download),
             log::kv("reassign", before.has_value()));

    // All three must hold. A repeat of 4-7 with skip_download while ready is merely confirmed;
    // without skip_download, or when the last attempt failed, the full sequence runs and the
    // server is restarted.
    if (same && assignment.skip_download && shared.ready.load()) {
        LOG_INFO(kLog, "Same range \xe2\x80\x94 confirming ready", log::kv("layers", layers),
                 log::kv("gen", assignment.generation));
        co_await report("ready", ready_detail);
        co_return;
    }
    co_await report("reinitializing", fmt::format("Rebalancing to layers {}", layers));

    {
        // The lock covers just the stop and is released before the download, which may take long.
        auto guard = co_await shared.inference_server.lock.lock();
        if (auto old = std::move(shared.inference_server.server)) {
            LOG_INFO(kLog, "Stopping old inference server for rebalance",
                     log::kv("layers", layers));
            // The old server has to go before the new one starts, because servers are started on
            // the same configured HTTP port.
            co_await old->stop(config.timings.server_stop_limit);
        }
    }
    // Recorded before the download, so the range stays set even if a later step fails. The ready
    // flag, false from here on, is what then keeps a repeated assignment from being confirmed.
    shared.layer_range.set(range);
    shared.ready.store(false);
    const std::string folder = layer_folder(config.model_folder, range);

    // skip_download suppresses just this report. The download step below still runs: it returns at
    // once when the folder holds weights and fetches them when it does not.
    if (!assignment.skip_download)
        co_await report("downloading", fmt::format("Downloading layers {}", layers));
    bool downloaded = false;
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
        auto done = co_await download_layer_weights(config, folder, range);
        if (done) {
            downloaded = true;
            break;
        }
        LOG_WARN(kLog, fmt::format("Layer download failed (attempt {}/{}): {}", attempt,
                                   kDownloadAttempts, done.error()));
        // No pause after the last attempt: three failures mean two pauses.
        if (attempt < kDownloadAttempts) {
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     config.timings.download_retry_pause);
            // Without the tuple token a cancelled wait throws, which ends the whole assignment
            // instead of starting another attempt.
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    if (!downloaded) {
        shared.ready.store(false);
        co_await report("error", "Layer download failed");
        co_return;
    }

    LOG_INFO(kLog, "Starting inference server", log::kv("layers", layers));
    // Started without holding the slot's lock, as the wait for the ready line can be long.
    auto server = co_await start_inference_server(config, folder, range);
    if (!server) {
        LOG_WARN(kLog, fmt::format("Failed to start inference server: {}", server.error()));
        shared.ready.store(false);
        co_await report("error",
                        fmt::format("Inference server failed to start: {}", server.error()));
        co_return;
    }
    {
        auto guard = co_await shared.inference_server.lock.lock();
        // The lock was free since the first stop, so another server may have been put into the
        // slot; it is stopped before being replaced.
        if (auto left = std::move(shared.inference_server.server))
            co_await left->stop(config.timings.server_stop_limit);
        shared.inference_server.server = std::move(*server);
    }
    // Set after the slot is filled, so a reader that sees true finds a server that has been
    // stored.
    shared.ready.store(true);
    LOG_INFO(kLog, fmt::format("Inference server running on :{}", config.ports.http_port));
    co_await report("ready", ready_detail);
}

}  // namespace velnor::node::coordinator
