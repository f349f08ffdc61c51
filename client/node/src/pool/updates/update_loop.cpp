/*
 * Runs update checks in a loop: wait, fetch and check the manifest, download, unpack, wait for the
 * turn, switch `current`, cancel the node's shutdown token. The order matters: `current` changes
 * after the new version is unpacked and the turn is taken, so an earlier failure leaves it as it
 * was. Transfers and unpacking go through run_blocking with copies of what they need, while the
 * coroutines wait. Errors travel up as text to node_update_loop, which records them in the shared
 * UpdateState and waits for the next round.
 */
#include "pool/updates/update_loop.hpp"

#include <atomic>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "net/http_text.hpp"
#include "pool/updates/archive_install.hpp"
#include "protocol/crypto.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Joins the causes into one line: "connect failed" and "timed out" become "connect failed: timed
// out". An empty chain still gives a text, so the error is not blank.
std::string join_chain(const std::vector<std::string>& chain) {
    std::string out;
    for (const std::string& part : chain) {
        if (!out.empty())
            out += ": ";
        out += part;
    }
    return out.empty() ? std::string("transfer failed") : out;
}

std::string http_status_text(std::string_view url, unsigned status) {
    return fmt::format("{}: HTTP {} {}", url, status, net::http_reason_phrase(status));
}

// The artifact's body into `path`, counted and hashed as it arrives.
class ArtifactDownload final : public net::HttpStreamHandler {
  public:
    // Keeps a reference to the artifact, not a copy, so the artifact must outlive the handler.
    ArtifactDownload(const protocol::Artifact& artifact, fs::path path)
        : artifact_(artifact), path_(std::move(path)) {}

    // The file is created after a 2xx status has been seen, so the body of an error answer does
    // not reach the disk. A false return leaves its reason in error_, which finish() reports ahead
    // of the way the transfer ended.
    bool on_answer(unsigned status, std::string_view, std::string_view) override {
        if (status < 200 || status > 299) {
            error_ = http_status_text(artifact_.url, status);
            return false;
        }
        auto file = platform::create_file_write(path_);
        if (!file) {
            error_ = platform::display(file.error());
            return false;
        }
        file_ = std::move(*file);
        return true;
    }

    bool on_body(std::string_view chunk) override {
        count_ += chunk.size();
        // Tested before the chunk is hashed or written, so the file cannot grow past the promised
        // size: with 1000 bytes promised and 900 received, a chunk of 200 makes 1100 and ends the
        // transfer.
        if (count_ > artifact_.bytes) {
            error_ = "download is larger than the manifest says";
            return false;
        }
        digest_.update(chunk);
        if (auto w = platform::write_all_to(file_, chunk); !w) {
            error_ = platform::display(w.error());
            return false;
        }
        return true;
    }

    // What the transfer came to once it has ended.
    Result<Ok, std::string> finish(const net::HttpStreamEnd& end) {
        if (error_)
            return Err(*error_);
        if (end.kind != net::HttpStreamEnd::Kind::Completed)
            return Err(fmt::format("{}: {}", artifact_.url, join_chain(end.error_chain)));
        // Closed before the verdict, because a write error can surface as late as the close.
        if (auto closed = platform::close_file(file_); !closed)
            return Err(platform::display(closed.error()));
        const auto sum = digest_.finish();
        // A body cut short passes the limit in on_body, so the count is compared again here, for
        // equality. A file that fails on size or hash is removed rather than left for a later
        // step.
        if (count_ != artifact_.bytes ||
            crypto::hex_encode(std::span<const std::uint8_t>(sum)) != artifact_.sha256) {
            std::error_code ignored;
            fs::remove(path_, ignored);
            return Err(std::string("download does not match the signed manifest"));
        }
        return Ok{};
    }

  private:
    const protocol::Artifact& artifact_;
    fs::path path_;
    platform::OwnedFd file_;
    crypto::Sha256 digest_;
    std::uint64_t count_ = 0;
    std::optional<std::string> error_;
};

Result<Ok, std::string> download_artifact(const UpdateHttp& http,
                                          const protocol::Artifact& artifact, const fs::path& path,
                                          std::stop_token stop) {
    std::atomic<bool> stop_flag{false};
    // Bridges the stop token to the plain flag that the transfer takes. Declared after the flag,
    // so it is destroyed first: its destructor waits for a callback running on another thread, and
    // the flag must still exist then.
    std::stop_callback raise(stop, [&stop_flag] { stop_flag.store(true); });
    net::HttpStreamRequest request;
    request.url = artifact.url;
    request.connect_timeout = http.connect_timeout;
    request.read_timeout = http.read_timeout;
    ArtifactDownload download(artifact, path);
    const net::HttpStreamEnd end = net::http_stream_get(request, download, stop_flag);
    return download.finish(end);
}

// Steps 8 to 15 of a check: the artifact downloaded, checked and unpacked.
asio::awaitable<Result<Ok, std::string>> download_and_install(const Install& install,
                                                              const protocol::Manifest& manifest,
                                                              const protocol::Artifact& artifact,
                                                              const UpdateHttp& http,
                                                              const ReleaseSource& source) {
    // The version becomes part of a file name and is handed to the unpacking, so it is checked
    // before a path is built from it.
    if (!is_path_safe_version(manifest.version))
        co_return Err(fmt::format("bad version {}", manifest.version));
    const fs::path archive =
        versions_dir(install) / fmt::format(".download-{}.tar.gz", manifest.version);
    // Tested before anything is created on disk, so a refused URL leaves no folder or file behind.
    if (!artifact.url.starts_with(source.mirror_prefix))
        co_return Err(fmt::format("{} is not on our mirror", artifact.url));
    std::error_code ec;
    fs::create_directories(archive.parent_path(), ec);
    if (ec)
        co_return Err(platform::display(platform::io_error_from_code(ec)));

    // Captured by value: download_artifact takes references to these copies, and they last as long
    // as the callable does, whatever becomes of the coroutine's arguments.
    auto fetch = [http, artifact, archive](std::stop_token stop) {
        return download_artifact(http, artifact, archive, std::move(stop));
    };
    auto downloaded = co_await runtime::run_blocking(fetch);
    if (!downloaded)
        co_return downloaded;

    auto unpack = [root = install.root, version = manifest.version, archive] {
        auto installed = install_update_archive(root, version, archive);
        std::error_code ignored;
        // The archive goes whether the unpacking worked or not, and an error in removing it does
        // not change the result.
        fs::remove(archive, ignored);
        return installed;
    };
    auto installed = co_await runtime::run_blocking(unpack);
    if (!installed)
        co_return Err(std::move(installed).error());
    co_return Ok{};
}

}  // namespace

// Has to succeed before a request is made. check_for_update calls it at the start of each check,
// so a set-up that failed is tried again in the next round.
Result<UpdateHttp, std::string> update_http_client() {
    if (auto ready = net::http_global_init(); !ready)
        return Err(std::move(ready).error());
    return UpdateHttp{};
}

asio::awaitable<Result<std::string, std::string>> fetch_update_bytes(UpdateHttp http,
                                                                     std::string url) {
    net::HttpRequest request;
    request.url = url;
    if (!http.user_agent.empty())
        request.headers.push_back({"User-Agent", http.user_agent});
    request.connect_timeout = http.connect_timeout;
    request.timeout = http.read_timeout;
    auto send = [request] { return net::http_send(request); };
    auto answer = co_await runtime::run_blocking(send);
    if (!answer)
        co_return Err(fmt::format("{}: {}", url, answer.error().text()));
    if (answer->status < 200 || answer->status > 299)
        co_return Err(http_status_text(url, static_cast<unsigned>(answer->status)));
    co_return std::move(answer->body);
}

asio::awaitable<Result<protocol::Manifest, std::string>> fetch_signed_manifest(
    UpdateHttp http, ReleaseSource source) {
    const std::string manifest_url = source.mirror_prefix + "node/manifest.json";
    auto bytes = co_await fetch_update_bytes(http, manifest_url);
    if (!bytes)
        co_return Err(std::move(bytes).error());
    // Both requests have to succeed before the manifest is parsed. check_manifest gets the
    // manifest's bytes as they came, since a signature covers exact bytes.
    auto signature = co_await fetch_update_bytes(http, manifest_url + ".sig");
    if (!signature)
        co_return Err(std::move(signature).error());
    auto manifest = protocol::check_manifest(*bytes, text::utf8_lossy(*signature),
                                             source.release_key, source.mirror_prefix);
    if (!manifest)
        co_return Err(protocol::fmt_release_error(manifest.error()));
    co_return std::move(*manifest);
}

asio::awaitable<UpdateWake> update_select(runtime::CancellationToken shutdown,
                                          std::chrono::milliseconds wait, runtime::Notify now) {
    using namespace asio::experimental::awaitable_operators;
    // A token cancelled during the last check ends the loop here, before a timer is started.
    if (shutdown.is_cancelled())
        co_return UpdateWake::shutdown;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto first =
        co_await (shutdown.wait() || timer.async_wait(asio::use_awaitable) || now.notified());
    // The index follows the order of the operands above, so reordering them means reordering these
    // cases.
    switch (first.index()) {
        case 0:
            co_return UpdateWake::shutdown;
        case 1:
            co_return UpdateWake::timer;
        default:
            co_return UpdateWake::notification;
    }
}

std::optional<std::chrono::milliseconds> first_update_wait(
    const std::optional<std::string>& first_secs) {
    if (!first_secs)
        return std::nullopt;
    auto secs = text::parse_u64(*first_secs);
    // Seconds beyond what a duration holds count as unreadable too.
    if (!secs ||
        *secs > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000))
        return std::nullopt;
    // The bound above keeps the product within the duration's range. "90" gives 90000 ms, and "0"
    // gives a wait of zero, so the first check runs at once.
    return std::chrono::milliseconds(*secs * 1000);
}

asio::awaitable<Result<CheckEnd, std::string>> check_for_update(
    const Install& install, const UpdaterNode& node, const UpdateLoopSettings& settings) {
    UpdateState& updates = *node.turn.updates;
    set_state_checking(updates);
    auto http = update_http_client();
    if (!http)
        co_return Err(std::move(http).error());
    auto manifest = co_await fetch_signed_manifest(*http, settings.source);
    if (!manifest)
        co_return Err(std::move(manifest).error());
    // Stamps the time of the check before the versions are compared, so a check that finds nothing
    // new counts as well. A failed fetch returns earlier and leaves the old time.
    set_latest_checked(updates, manifest->version);
    // A manifest whose version is not newer ends the check here, so a mirror that still offers an
    // earlier release does not take the node back to it.
    if (!protocol::version_is_newer(manifest->version, settings.running_version)) {
        set_state_up_to_date(updates);
        co_return CheckEnd::done;
    }
    const auto artifact = manifest->artifacts.find(install.platform);
    // Shown as up to date because there is nothing to install here, though `latest` already holds
    // the newer version.
    if (artifact == manifest->artifacts.end()) {
        set_state_up_to_date(updates);
        LOG_INFO(kUpdateLogTarget, "A newer release has no build for this platform",
                 log::kv("version", manifest->version), log::kv("platform", install.platform));
        co_return CheckEnd::done;
    }
    LOG_INFO(kUpdateLogTarget, "Downloading update", log::kv("version", manifest->version));
    set_state_downloading(updates);
    auto installed =
        co_await download_and_install(install, *manifest, artifact->second, *http, settings.source);
    if (!installed)
        co_return Err(std::move(installed).error());

    // The turn is asked for after the unpacking, so a lease is not held during a slow download. A
    // shutdown in this wait comes back as an error like a failed check; the loop records it, and
    // its next update_select sees the cancelled token and ends.
    set_state_waiting_for_turn(updates);
    auto turn =
        co_await wait_update_turn(node.turn, manifest->version, node.shutdown, settings.turn);
    if (!turn)
        co_return Err(std::move(turn).error());
    // Pruning follows the switch, so a switch that fails removes no version.
    if (auto current = set_current_version(install, manifest->version); !current)
        co_return Err(platform::display(current.error()));
    // The running version's folder by its name on disk: its version text
    // carries the commit ("0.1.38+a9988f8") where the folder may not.
    (void)prune_versions(install, {manifest->version, settings.running_folder});
    set_state_restarting(updates);
    co_return CheckEnd::restart;
}

asio::awaitable<void> node_update_loop(Install install, UpdaterNode node,
                                       UpdateLoopSettings settings) {
    // Set before the first wait, so the status shows the mode, root and platform while no check
    // has run yet.
    set_headless_install(*node.turn.updates, install);
    std::chrono::milliseconds wait =
        settings.first_wait ? *settings.first_wait : settings.first_jitter();
    for (;;) {
        const UpdateWake wake =
            co_await update_select(node.shutdown, wait, node.turn.updates->update_now);
        if (wake == UpdateWake::shutdown)
            co_return;
        // Drawn before the check but counted from its end, since the timer starts in the next
        // update_select. A failed check waits the same period, with no quicker retry; first_wait
        // and first_jitter serve the first round alone.
        wait = settings.period();
        auto checked = co_await check_for_update(install, node, settings);
        if (checked && *checked == CheckEnd::restart) {
            LOG_INFO(kUpdateLogTarget, "Restarting into the new version");
            // Comes after `current` was switched, because the launcher has to find the new version
            // there once the node has stopped.
            node.shutdown.cancel();
            co_return;
        }
        if (!checked) {
            LOG_WARN(kUpdateLogTarget, "Update check failed", log::kv("error", checked.error()));
            // The loop goes on after an error; the text stays in the status until a later change
            // replaces it.
            set_state_error(*node.turn.updates, checked.error());
        }
    }
}

}  // namespace velnor::node::pool
