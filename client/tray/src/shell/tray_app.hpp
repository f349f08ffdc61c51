// The tray app: set-up, the status poll loop, renderings, menu actions and
// the ways the app ends. Everything runs on Qt's event loop (the main
// thread), so the shared records need no locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QSystemTrayIcon>

#include "core/actions.hpp"
#include "core/alerts.hpp"
#include "core/app_context.hpp"
#include "core/desktop.hpp"
#include "core/supervision.hpp"
#include "shell/local_api.hpp"
#include "shell/node_supervisor.hpp"
#include "shell/self_update.hpp"
#include "shell/tray_menu.hpp"

namespace velnor::tray {

struct TrayOptions {
    AppContext context;
    AppDirs dirs;
    std::filesystem::path program;       // this app's executable (start at login)
    std::filesystem::path node_program;  // velnor-node beside it
    QString api_base = QString::fromUtf8(kNodeAddress.data(), kNodeAddress.size());
    std::string hub_url;  // the dashboards' address
    // Shortened by tests only.
    std::chrono::milliseconds poll_pause = kPollPause;
    std::chrono::milliseconds lending_pause = kLendingPause;
    std::chrono::milliseconds stop_step = kStopStep;
    std::chrono::milliseconds stop_limit = kStopLimit;
    // The self-update: plain http to loopback allowed (test builds only),
    // its timings and limits, and the restart into the installed program
    // (by default: start `program` and end the event loop).
    bool update_loopback_http = false;
    UpdateTimings update_timings{};
    UpdaterLimits update_limits{};
    std::function<void()> restart{};
    // One diagnostic line for standard error (tests capture them).
    std::function<void(const std::string&)> say{};
};

// What the menu actions read of the last renderings.
struct Items {
    AlertState alert_state;
    std::optional<std::string> models_dir;
    std::optional<std::string> dashboard_url;
    bool lending = false;
    std::uint8_t last_icon = 0;
};

class TrayApp : public QObject {
    Q_OBJECT
  public:
    explicit TrayApp(TrayOptions options, QObject* parent = nullptr);
    ~TrayApp() override;

    // First-run defaults, start at login, the menu and the tray icon, then
    // the poll loop: setup_menu() and start_tasks(). Throws when the menu or
    // the tray icon cannot be made.
    void setup();
    void setup_menu();
    void start_tasks();

    // One rendering of a status reading (null: the node did not answer).
    void render_status(const json::Value* status);
    // One click; `done` runs when its action and the refresh are over.
    void handle_menu(const QString& id, std::function<void()> done = {});
    // Stops the node this app started, then ends the event loop with `status`.
    void quit(int status);
    // Stops the node, then runs `then` (the restart into a replaced executable).
    void stop_then(std::function<void()> then);

    // The self-update check of the "updates" item (the self-update's own
    // check unless replaced). Calls its argument with an error text or
    // nothing.
    using UpdateCheck = std::function<void(std::function<void(std::optional<std::string>)>)>;
    void set_update_check(UpdateCheck check) { update_check_ = std::move(check); }

    TrayMenu& menu() { return *menu_; }
    NodeSupervisor& supervisor() { return supervisor_; }
    const Items& items() const { return items_; }
    LocalApi& api() { return api_; }
    SelfUpdate& self_update() { return *self_update_; }
    QSystemTrayIcon* tray_icon() { return icon_.get(); }

  signals:
    void rendered();
    void balance_shown();
    void lending_default_done(int attempts, bool accepted);

  private:
    void poll_cycle();
    void after_poll(std::optional<json::Value> status);
    void schedule_poll();
    void lending_attempt(int attempt);
    void refresh_after_action(std::function<void()> done);
    void open_node_log();
    void open_address(const std::string& url);
    void open_folder(const std::string& path);
    void toggle_login();
    void set_icon(std::uint8_t index);
    void say(const std::string& line) const;

    TrayOptions options_;
    LocalApi api_;
    NodeSupervisor supervisor_;
    std::unique_ptr<TrayMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    Items items_;
    PollLoop loop_;
    std::unique_ptr<SelfUpdate> self_update_;
    UpdateCheck update_check_;
};

// The tray image of that index (0 grey, 1 blue, 2 red), decoded; null when
// it cannot be.
QImage tray_image(std::uint8_t index);

}  // namespace velnor::tray
