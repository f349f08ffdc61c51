/*
 * Decides whether a newer package may be installed, and when. make_updater_config yields settings
 * whose address has passed the address rule; offered_update reads a fetched description against
 * them and returns an update with its parsed signature; verify_package takes that same update with
 * the downloaded bytes and has to succeed before an install. turn_step then maps the node's answer
 * to installing, asking again, or installing after a jittered wait. The functions share no state,
 * and failures travel back as texts in the result.
 */
#include "core/self_update.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_write.hpp"
#include "protocol/manifest.hpp"

namespace velnor::tray {

namespace {

// At most three digits, so the std::stoi call in is_loopback_ipv4 can neither throw nor overflow.
// The lambda takes unsigned char because std::isdigit is undefined for negative values.
bool is_digits(std::string_view s) {
    return !s.empty() && s.size() <= 3 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// 127.0.0.0/8 written as four decimal numbers.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    bool first_is_127 = false;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (!is_digits(part) || std::stoi(std::string(part)) > 255)
            return false;
        // The first part is compared as text, so only the plain spelling "127" counts.
        if (parts == 0)
            first_is_127 = part == "127";
        ++parts;
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
    }
    // Short forms such as "127.1" have only two parts and are refused.
    return parts == 4 && first_is_127;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = text::to_lower_ascii(host);
    // The IPv6 form is compared with its brackets, which check_update_address leaves on the host.
    return h == "localhost" || h == "[::1]" || is_loopback_ipv4(h);
}

std::string base64_failure() {
    return "the update description's signature is not base64 text";
}

}  // namespace

std::uint64_t update_jitter_seed(std::uint64_t pid, std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    std::uint64_t nanos = 0;
    // A clock before 1970 gives a negative count, which would turn into a huge number when cast to
    // unsigned; 0 is used instead.
    if (since_epoch.count() >= 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
        nanos = static_cast<std::uint64_t>(ns.count() % 1'000'000'000);
    }
    // The unsigned product wraps by definition. Process 1 at an exact second gives 2654435761,
    // from which loop_jitter makes 1 and no_turn_wait 961.
    return (pid * 2654435761ULL) ^ nanos;
}

Status<std::string> check_update_address(std::string_view url, bool allow_loopback_http) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos)
        return Err(fmt::format("the update address {} is not a web address", url));
    const std::string scheme = text::to_lower_ascii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    // The authority ends at the first slash, question mark or hash; without one it is the whole
    // rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before an `@` is user information, so the host would not be what the address seems to
    // begin with. Some URL readers take a backslash for a slash, which would move the end of the
    // host.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find_first_of(" \t\r\n\\") != std::string_view::npos)
        return Err(fmt::format("the update address {} is not a web address", url));
    // With https, any host is accepted; the loopback test below matters for plain http alone.
    if (scheme == "https")
        return Ok{};
    std::string_view host = authority;
    // An IPv6 host contains colons itself, so it is cut at the bracket, not at the port's colon:
    // "[::1]:8080" gives "[::1]" and "localhost:8080" gives "localhost". Without a closing
    // bracket, npos + 1 wraps to 0 and the host is empty, so it is refused.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const std::size_t port = host.rfind(':'); port != std::string_view::npos) {
        host = host.substr(0, port);
    }
    if (scheme == "http" && allow_loopback_http && is_loopback_host(host))
        return Ok{};
    return Err(fmt::format("the update address {} does not use https", url));
}

Result<UpdaterConfig, std::string> make_updater_config(const AppContext& context,
                                                       bool allow_loopback_http) {
    UpdaterConfig config;
    config.address = update_address(context);
    config.current_version = context.version;
    config.allow_loopback_http = allow_loopback_http;
    // The address is checked before the key is read, so when both are bad the address error is the
    // one reported.
    if (auto ok = check_update_address(config.address, allow_loopback_http); !ok)
        return Err(std::move(ok).error());
    auto key = parse_minisign_key_setting(context.update_pubkey);
    if (!key)
        return Err(std::move(key).error());
    config.key = *key;
    return config;
}

Result<UpdateDescription, std::string> parse_update_description(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc)
        return Err(fmt::format("the update description is not JSON: {}", doc.error().text()));
    if (!doc->is_object())
        return Err(std::string("the update description is not a JSON object"));
    UpdateDescription d;
    // Each name is paired with a pointer to its field, so one loop checks and fills all three. The
    // first name that is missing or not a string ends the parse.
    for (auto [name, out] : {std::pair{"version", &d.version}, std::pair{"url", &d.url},
                             std::pair{"signature", &d.signature}}) {
        const json::Value* v = doc->find(name);
        if (v == nullptr || !v->is_string())
            return Err(fmt::format("the update description has no text `{}`", name));
        *out = v->as_string();
    }
    auto signature = crypto::base64_decode(d.signature);
    if (!signature)
        return Err(base64_failure());
    // From here the field holds the decoded signature file, the form offered_update hands to
    // parse_minisign_signature.
    d.signature = std::move(*signature);
    return d;
}

Result<std::optional<Update>, std::string> offered_update(const UpdaterConfig& config,
                                                          std::string_view body) {
    auto d = parse_update_description(body);
    if (!d)
        return Err(std::move(d).error());
    if (!protocol::parse_version(d->version))
        return Err(fmt::format("the offered version {} is not a version", d->version));
    // An offer that is not newer is a success with an empty optional. It returns before the
    // address and signature format are checked, so these cannot cause an error when there is
    // nothing to install.
    if (!protocol::version_is_newer(d->version, config.current_version))
        return std::optional<Update>();
    if (auto ok = check_update_address(d->url, config.allow_loopback_http); !ok)
        return Err(std::move(ok).error());
    auto signature = parse_minisign_signature(d->signature);
    if (!signature)
        return Err(std::move(signature).error());
    return std::optional<Update>(Update{d->version, d->url, std::move(*signature)});
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string> found;
    // Each pass skips blanks, takes one field and drops it. "a:1 version:0.1.39" passes over "a:1"
    // and then yields "0.1.39".
    while (!comment.empty()) {
        const std::size_t start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        comment.remove_prefix(start);
        const std::size_t end = comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        if (field.starts_with(kField)) {
            // A second version field makes the answer ambiguous, so none is returned rather than
            // the first or the last.
            if (found)
                return std::nullopt;
            found = std::string(field.substr(kField.size()));
        }
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end);
    }
    return found;
}

Status<std::string> verify_package(const UpdaterConfig& config, const Update& update,
                                   std::string_view package) {
    // The signature is checked first, so the version in the comment is not looked at for a package
    // that fails it.
    if (auto ok = verify_minisign(config.key, update.signature, package); !ok)
        return ok;
    const auto signed_version = trusted_comment_version(update.signature.trusted_comment);
    if (!signed_version)
        return Err(std::string("the package signature names no version"));
    // The versions are compared as exact text, so two spellings of one version do not match.
    if (*signed_version != update.version)
        return Err(fmt::format("the package is signed as version {}, not {}", *signed_version,
                               update.version));
    return Ok{};
}

std::string update_report_body(std::string_view state, const std::optional<std::string>& latest) {
    json::Writer w;
    w.begin_object();
    w.member("latest", latest);
    w.member("state", state);
    w.end_object();
    return w.take();
}

std::string turn_request_body(std::string_view version) {
    json::Writer w;
    w.begin_object();
    w.member("version", version);
    w.end_object();
    return w.take();
}

std::string error_state(std::string_view error) {
    return fmt::format("error: {}", error);
}

std::string check_failed_message(std::string_view error) {
    return fmt::format("Update check failed: {}", error);
}

std::string found_message(std::string_view version) {
    return fmt::format("Update {} found; downloading and checking its signature", version);
}

std::string installed_message(std::string_view version) {
    return fmt::format("Update {} installed; stopping the node and restarting", version);
}

TurnStep turn_step(std::string_view version, const TurnAnswer& answer, std::uint64_t jitter_seed) {
    // The lambda is instantiated for each alternative, and `if constexpr` lets a branch use
    // members that only its own type has.
    return std::visit(
        [&](const auto& a) -> TurnStep {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, turn::Answered>) {
                // Any 2xx status grants the turn; another status, such as 409, means the node
                // answered but the machine has to wait.
                if (a.status >= 200 && a.status <= 299)
                    return {TurnStep::Kind::install,
                            fmt::format("Update {}: the node gave this machine its turn", version),
                            0};
                return {TurnStep::Kind::ask_again,
                        fmt::format("Update {}: waiting for its turn", version), 0};
            } else if constexpr (std::is_same_v<A, turn::Refused>) {
                // The wait is drawn from the seed so that machines without a running node do not
                // all restart together. The same number goes into the message and into
                // `wait_seconds`.
                const std::uint64_t d = no_turn_wait(jitter_seed);
                return {TurnStep::Kind::install_without_turn,
                        fmt::format("Update {}: the node is not running; restarting in {}s",
                                    version, d),
                        d};
            } else {
                // This branch takes what remains, now only turn::Failed. A new alternative with a
                // `text` member would land here without a compile error.
                return {TurnStep::Kind::ask_again,
                        fmt::format("Update {}: no answer from the node ({}); asking again",
                                    version, a.text),
                        0};
            }
        },
        answer);
}

}  // namespace velnor::tray
