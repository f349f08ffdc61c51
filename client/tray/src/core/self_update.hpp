// The decisions of the tray app's self-update, without waiting or I/O: the
// updater's settings, the update description, which version is offered, the
// package's signature and signed version, the jitter of the waits, the
// bodies of the requests to the node, the texts written to standard error,
// and what to do after each answer to a turn request. The shell does the
// requests, the waits and the install around them.
//
// The update description (the JSON document at the endpoint) is
//   {"version": "0.1.39",
//    "url": "https://.../velnor-0.1.39-linux-x86_64.tar.gz",
//    "signature": "<standard base64 of the package's minisign signature file>"}
// other members are ignored. The signature's trusted comment must hold the
// field "version:0.1.39" (fields are separated by blanks or tabs), naming
// the same version as the description: the description is not signed, so
// this is what keeps an older signed package from being offered as new.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "core/app_context.hpp"
#include "core/minisign.hpp"

namespace velnor::tray {

using namespace std::chrono_literals;

// ---- Timings -------------------------------------------------------------------

inline constexpr std::chrono::seconds kFirstCheckPause = 120s;
inline constexpr std::chrono::seconds kCheckPause = 600s;
inline constexpr std::chrono::seconds kTurnRetryPause = 60s;
inline constexpr std::chrono::seconds kReportLimit = 5s;
inline constexpr std::chrono::seconds kTurnLimit = 2400s;
// The loop's pauses add R mod 240 seconds; the wait before installing
// without a turn is R mod 1200 seconds.
inline constexpr std::uint64_t kLoopJitterSpread = 240;
inline constexpr std::uint64_t kNoTurnSpread = 1200;

// R = (pid x 2654435761) XOR the nanoseconds within the current second of the
// wall clock (0 before 1970), on unsigned 64-bit integers.
std::uint64_t update_jitter_seed(std::uint64_t pid, std::chrono::system_clock::time_point now);
constexpr std::uint64_t loop_jitter(std::uint64_t seed) {
    return seed % kLoopJitterSpread;
}
constexpr std::uint64_t no_turn_wait(std::uint64_t seed) {
    return seed % kNoTurnSpread;
}

// ---- The updater's settings ------------------------------------------------------

struct UpdaterConfig {
    std::string address;  // the description's address, target and architecture filled in
    MinisignPublicKey key;
    std::string current_version;
    // Plain http to a loopback host (test builds only); https everywhere else.
    bool allow_loopback_http = false;
};

// An address the updater may fetch: https, or with `allow_loopback_http`
// http to 127.0.0.0/8, [::1] or localhost.
Status<std::string> check_update_address(std::string_view url, bool allow_loopback_http);

// Builds the updater's settings from the application context: the endpoint
// template filled for this machine, checked, and the public key read.
Result<UpdaterConfig, std::string> make_updater_config(const AppContext& context,
                                                       bool allow_loopback_http);

// ---- The update description ----------------------------------------------------------

struct UpdateDescription {
    std::string version;
    std::string url;
    std::string signature;  // the signature file's text (decoded from base64)
};

Result<UpdateDescription, std::string> parse_update_description(std::string_view body);

// An update found by a check.
struct Update {
    std::string version;
    std::string url;
    MinisignSignature signature;
};

// The check's result for a description's body: an update when its version is
// newer than the running one, nothing when not; an error for a description
// that cannot be read, a version that is not one, an address that may not be
// fetched or a signature that is not a minisign signature.
Result<std::optional<Update>, std::string> offered_update(const UpdaterConfig& config,
                                                          std::string_view body);

// The "version:" field of a trusted comment; none when there is not exactly one.
std::optional<std::string> trusted_comment_version(std::string_view comment);

// The package's signature checked with the update key, then the signed
// version checked against the update's. Every failure is final.
Status<std::string> verify_package(const UpdaterConfig& config, const Update& update,
                                   std::string_view package);

// ---- Requests to the node ----------------------------------------------------------

inline constexpr std::string_view kReportPath = "/control/update-report";
inline constexpr std::string_view kTurnPath = "/control/update-turn";
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kWaitingForTurn = "waiting_for_turn";

// {"latest": L or null, "state": S}
std::string update_report_body(std::string_view state, const std::optional<std::string>& latest);
// {"version": V}
std::string turn_request_body(std::string_view version);
// "error: " and the error text.
std::string error_state(std::string_view error);

// ---- Texts on standard error -------------------------------------------------------

std::string check_failed_message(std::string_view error);
std::string found_message(std::string_view version);
std::string installed_message(std::string_view version);

// ---- The turn loop -------------------------------------------------------------------

namespace turn {
struct Answered {
    int status = 0;
};
struct Refused {};  // nothing accepts connections on the local API's port
struct Failed {     // no answer within the limit, or the connection broke
    std::string text;
};
}  // namespace turn
using TurnAnswer = std::variant<turn::Answered, turn::Refused, turn::Failed>;

struct TurnStep {
    enum class Kind : std::uint8_t {
        install,               // the node gave the turn
        ask_again,             // wait the retry pause, then ask again
        install_without_turn,  // wait `wait_seconds`, then install
    };
    Kind kind = Kind::ask_again;
    std::string message;  // one line for standard error
    std::uint64_t wait_seconds = 0;
};

// What to do after one turn request. `jitter_seed` is a fresh R.
TurnStep turn_step(std::string_view version, const TurnAnswer& answer, std::uint64_t jitter_seed);

}  // namespace velnor::tray
