/*
 * Checks for an update, downloads it, asks the node's local API for a turn, installs the package,
 * then stops the node and restarts the app. Each stage starts from the callback of the one before,
 * with the state reported to the node in between. The timed loop and direct callers share one run:
 * running_ admits a single check, and waiters_ collects everyone who wants its result. A run that
 * fails or finds nothing new ends in finish, while a successful install ends in the restart.
 */
#include "shell/self_update.hpp"

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QTimer>

#include "shell/local_api.hpp"

namespace velnor::tray {

SelfUpdate::SelfUpdate(SelfUpdateOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

void SelfUpdate::say(const std::string& line) const {
    if (options_.say)
        return options_.say(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::uint64_t SelfUpdate::jitter_seed() const {
    return update_jitter_seed(static_cast<std::uint64_t>(QCoreApplication::applicationPid()),
                              std::chrono::system_clock::now());
}

// The unit is configurable so that tests can shrink the waits: with a unit of 10 ms, 30 units give
// 300 ms.
std::chrono::milliseconds SelfUpdate::jitter(std::uint64_t units) const {
    return options_.timings.jitter_unit * static_cast<std::int64_t>(units);
}

void SelfUpdate::start_loop() {
    loop_after(options_.timings.first_pause);
}

// The next pause is set only when a check has reported back, so the loop's own checks cannot
// overlap, and a failed check does not end the loop. Jitter is drawn anew for each round.
void SelfUpdate::loop_after(std::chrono::milliseconds base) {
    const auto pause = base + jitter(loop_jitter(jitter_seed()));
    QTimer::singleShot(pause, this, [this] {
        check_and_install([this](std::optional<std::string> error) {
            if (error)
                say(check_failed_message(*error));
            emit loop_check_done(error ? QString::fromStdString(*error) : QString());
            loop_after(options_.timings.check_pause);
        });
    });
}

void SelfUpdate::report_update_state(const std::string& state,
                                     const std::optional<std::string>& latest,
                                     std::function<void()> done) {
    // The outcome is dropped on purpose: a node that is down can delay the update by at most the
    // report limit, but cannot stop it.
    LocalApi::post_once(this, options_.api_base, std::string(kReportPath),
                        update_report_body(state, latest), options_.timings.report_limit,
                        [done = std::move(done)](const PostOutcome&) {
                            if (done)
                                done();
                        });
}

void SelfUpdate::check_and_install(CheckDone done) {
    // Queued before the running test, so a caller that arrives during a check gets that check's
    // result.
    waiters_.push_back(std::move(done));
    if (running_)
        return;
    running_ = true;
    run_check();
}

void SelfUpdate::finish(std::optional<std::string> error) {
    if (updater_ != nullptr) {
        // Deletion is deferred because finish can be reached from inside one of the updater's own
        // callbacks.
        updater_->deleteLater();
        updater_ = nullptr;
    }
    running_ = false;
    // running_ is already false and the list emptied before the calls, so a waiter may start a new
    // check without its callback landing in the list being walked.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
        if (waiter)
            waiter(error);
    }
}

void SelfUpdate::run_check() {
    auto config = make_updater_config(options_.context, options_.allow_loopback_http);
    // A bad configuration ends the run without a report to the node, and the waiters are called
    // before check_and_install returns.
    if (!config)
        return finish(std::move(config).error());
    updater_ = new Updater(std::move(*config), options_.targets, options_.limits, this);
    updater_->check([this](Result<std::optional<Update>, std::string> checked) {
        // Three results are told apart: an error, success without a value (already up to date,
        // reported with the running version as the latest), and success with an update to fetch.
        if (!checked) {
            auto error = std::move(checked).error();
            return report_update_state(error_state(error), std::nullopt,
                                       [this, error] { finish(error); });
        }
        if (!checked->has_value())
            return report_update_state(std::string(kUpToDate), options_.context.version,
                                       [this] { finish(std::nullopt); });
        const Update update = std::move(**checked);
        say(found_message(update.version));
        report_update_state(std::string(kDownloading), update.version, [this, update] {
            updater_->download(update, [this, update](Result<std::string, std::string> package) {
                if (!package) {
                    auto error = std::move(package).error();
                    return report_update_state(error_state(error), update.version,
                                               [this, error] { finish(error); });
                }
                after_download(update, std::move(*package));
            });
        });
    });
}

void SelfUpdate::after_download(const Update& update, std::string package) {
    // Shared ownership lets the package pass through repeated turn requests and timers without its
    // bytes being copied each time.
    auto bytes = std::make_shared<std::string>(std::move(package));
    report_update_state(std::string(kWaitingForTurn), update.version,
                        [this, update, bytes] { ask_turn(update, bytes); });
}

void SelfUpdate::ask_turn(const Update& update, std::shared_ptr<std::string> package) {
    LocalApi::post_once(
        this, options_.api_base, std::string(kTurnPath), turn_request_body(update.version),
        options_.timings.turn_limit, [this, update, package](const PostOutcome& outcome) {
            TurnAnswer answer;
            // Any HTTP status counts as an answer, even an error code; a refused connection is
            // kept apart from other failures such as a timeout, so that turn_step can treat them
            // differently.
            if (outcome.status)
                answer = turn::Answered{*outcome.status};
            else if (outcome.refused)
                answer = turn::Refused{};
            else
                answer = turn::Failed{outcome.failure};
            const TurnStep step = turn_step(update.version, answer, jitter_seed());
            say(step.message);
            switch (step.kind) {
                case TurnStep::Kind::install:
                    return install(update, package);
                case TurnStep::Kind::ask_again:
                    // The same package is kept for the next request. No count of attempts is
                    // carried along, so turn_step decides from the latest answer alone.
                    QTimer::singleShot(options_.timings.turn_retry, this,
                                       [this, update, package] { ask_turn(update, package); });
                    return;
                case TurnStep::Kind::install_without_turn:
                    QTimer::singleShot(jitter(step.wait_seconds), this,
                                       [this, update, package] { install(update, package); });
                    return;
            }
        });
}

void SelfUpdate::install(const Update& update, std::shared_ptr<std::string> package) {
    // Moves the bytes out of the shared string, so this may run only once per download.
    updater_->install(update, std::move(*package), [this, update](Status<std::string> installed) {
        if (!installed) {
            auto error = std::move(installed).error();
            return report_update_state(error_state(error), update.version,
                                       [this, error] { finish(error); });
        }
        say(installed_message(update.version));
        // finish is not called on this path: running_ stays set, so no further check begins while
        // the node stops. The stop_node option must be set, since it is called without a test,
        // whereas restart may be empty.
        options_.stop_node([this] {
            if (options_.restart)
                options_.restart();
        });
    });
}

}  // namespace velnor::tray
