// The tray app's self-update: the periodic loop, one check with its download,
// the turn agreed with the node, the install and the restart, and the
// reports of every step to the node. Runs on the event loop of the main
// thread like the rest of the app.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/app_context.hpp"
#include "core/self_update.hpp"
#include "core/update_package.hpp"
#include "shell/updater.hpp"

namespace velnor::tray {

// Real values by default; tests shorten them. A jitter of n counts n units.
struct UpdateTimings {
    std::chrono::milliseconds first_pause = kFirstCheckPause;
    std::chrono::milliseconds check_pause = kCheckPause;
    std::chrono::milliseconds jitter_unit = std::chrono::seconds(1);
    std::chrono::milliseconds turn_retry = kTurnRetryPause;
    std::chrono::milliseconds report_limit = kReportLimit;
    std::chrono::milliseconds turn_limit = kTurnLimit;
};

struct SelfUpdateOptions {
    AppContext context;
    // Plain http to loopback for the update address (test builds only).
    bool allow_loopback_http = false;
    InstallTargets targets;
    QString api_base;
    UpdateTimings timings;
    UpdaterLimits limits;
    // One line for standard error (tests capture them).
    std::function<void(const std::string&)> say;
    // Stops the node this app started, then runs its argument.
    std::function<void(std::function<void()>)> stop_node;
    // Ends this app and starts the installed one.
    std::function<void()> restart;
};

class SelfUpdate : public QObject {
    Q_OBJECT
  public:
    explicit SelfUpdate(SelfUpdateOptions options, QObject* parent = nullptr);

    using CheckDone = std::function<void(std::optional<std::string>)>;

    // The loop: a first check after 120 s plus a jitter, then one every
    // 600 s plus a fresh jitter after the end of the previous one.
    void start_loop();
    // One check; `done` gets the error text, or nothing when there was no
    // newer version. After an install it is not called: the app restarts.
    // A check asked for while one runs waits for that one's result.
    void check_and_install(CheckDone done);
    // POSTs the state to the node; `done` runs however that ended.
    void report_update_state(const std::string& state, const std::optional<std::string>& latest,
                             std::function<void()> done = {});

  signals:
    // A check of the loop ended (with its error text, empty for none).
    void loop_check_done(const QString& error);

  private:
    void loop_after(std::chrono::milliseconds base);
    void run_check();
    void finish(std::optional<std::string> error);
    void after_download(const Update& update, std::string package);
    void ask_turn(const Update& update, std::shared_ptr<std::string> package);
    void install(const Update& update, std::shared_ptr<std::string> package);
    std::chrono::milliseconds jitter(std::uint64_t spread_result) const;
    std::uint64_t jitter_seed() const;
    void say(const std::string& line) const;

    SelfUpdateOptions options_;
    bool running_ = false;
    std::vector<CheckDone> waiters_;
    Updater* updater_ = nullptr;  // the updater of the running check
};

}  // namespace velnor::tray
