// The packaged install's update loop: every eight to twelve minutes, and at
// once when the local API asks, it fetches the signed release manifest from
// the release mirror; a newer version with a build for this install's
// platform is downloaded (size and SHA-256 checked as it arrives), unpacked
// into ROOT/versions (archive_install.hpp), and after the update turn
// (update_turn.hpp) `current` names it, old versions are pruned and the
// node shuts down, so that the install's launcher starts the new version.
//
//   runtime::spawn_task(ex, node_update_loop(install, updater, settings), "update");
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/updates/install.hpp"
#include "pool/updates/update_turn.hpp"
#include "protocol/manifest.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"

namespace velnor::node::pool {

// Where releases come from and how they are checked: settings of the build,
// read at the edge.
struct ReleaseSource {
    std::string mirror_prefix;  // "https://<mirror>/downloads/"
    std::string release_key;    // 64 hex digits, or "unset"
};

// The updater's HTTP settings (one set per check).
struct UpdateHttp {
    std::chrono::milliseconds connect_timeout{15'000};
    // The longest wait for more of an answer; the manifest and its signature
    // are also limited to this as a whole.
    std::chrono::milliseconds read_timeout{300'000};
    std::string user_agent = "velnor-node-update/0.1.0";
};

// The updater's client: the HTTP settings, or the library's text when it
// cannot be set up.
Result<UpdateHttp, std::string> update_http_client();

// The whole body of a GET: "{url}: {error}" on a transport failure,
// "{url}: HTTP {status} {reason}" for a status outside 200 to 299.
boost::asio::awaitable<Result<std::string, std::string>> fetch_update_bytes(UpdateHttp http,
                                                                            std::string url);

// node/manifest.json and its signature from the mirror, checked with the
// release key (the release error's text on failure).
boost::asio::awaitable<Result<protocol::Manifest, std::string>> fetch_signed_manifest(
    UpdateHttp http, ReleaseSource source);

enum class UpdateWake { shutdown, timer, notification };

// Waits for the first of: shutdown, `wait` passing, `now` raised.
boost::asio::awaitable<UpdateWake> update_select(runtime::CancellationToken shutdown,
                                                 std::chrono::milliseconds wait,
                                                 runtime::Notify now);

// VELNOR_UPDATE_FIRST_SECS read as an unsigned decimal number of seconds
// (one leading "+" allowed); none for anything else.
std::optional<std::chrono::milliseconds> first_update_wait(
    const std::optional<std::string>& first_secs);

// What the loop needs of the node.
struct UpdaterNode {
    TurnNode turn;  // its `updates` is the node's update section
    // Cancelled to end pool mode once the update is in place.
    runtime::CancellationToken shutdown;
};

struct UpdateLoopSettings {
    ReleaseSource source;
    std::string running_version;  // the program's version text ("0.1.38+a9988f8")
    // The running executable's version folder: kept by pruning.
    std::string running_folder;
    // VELNOR_UPDATE_FIRST_SECS; none: `first_jitter`.
    std::optional<std::chrono::milliseconds> first_wait;
    std::function<std::chrono::milliseconds()> first_jitter = [] {
        return node_jitter(std::chrono::seconds(240), 120);
    };
    std::function<std::chrono::milliseconds()> period = [] {
        return node_jitter(std::chrono::seconds(600), 120);
    };
    TurnTimings turn;
};

enum class CheckEnd { done, restart };

// One check; an error text when it failed.
boost::asio::awaitable<Result<CheckEnd, std::string>> check_for_update(
    const Install& install, const UpdaterNode& node, const UpdateLoopSettings& settings);

// The loop, until shutdown or until an update is in place (then it cancels
// `node.shutdown`).
boost::asio::awaitable<void> node_update_loop(Install install, UpdaterNode node,
                                              UpdateLoopSettings settings);

}  // namespace velnor::node::pool
