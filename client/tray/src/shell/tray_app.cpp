/*
 * Joins the node, the menu, the tray icon and the self-update into one app driven by asynchronous
 * callbacks. A poll reads the status, may start the node, may fetch the balance, renders, and only
 * then schedules the next poll. Each rendering stores in items_ what later clicks need, and
 * handle_menu() turns a click into an action that, except for quitting, leads to a fresh status
 * reading and rendering. setup_menu() has to run before start_tasks(), since the poll callbacks
 * use the menu.
 */
#include "shell/tray_app.hpp"

#include <cstdio>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "core/node_log.hpp"
#include "core/render.hpp"

// The images and the page live in this static library: their resource
// table must be registered by name (outside any namespace).
static void register_tray_resources() {
    Q_INIT_RESOURCE(tray);
}

namespace velnor::tray {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QImage tray_image(std::uint8_t index) {
    // A function-local static, so the registration runs once, at the first call and before the
    // first image is loaded; the comma expression only supplies a value to store.
    static const bool registered = (register_tray_resources(), true);
    (void)registered;
    QImage image(QStringLiteral(":/icons/tray-%1.png").arg(index));
    if (image.isNull())
        return image;
    return image.convertToFormat(QImage::Format_RGBA8888);
}

// options_ and api_ are declared before supervisor_, so both are already built when its
// initializer reads them. Changing the member order in the class would break this.
TrayApp::TrayApp(TrayOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      api_(options_.api_base),
      supervisor_(SupervisorOptions{.program = options_.node_program,
                                    .log_dir = options_.dirs.logs,
                                    .stop_step = options_.stop_step,
                                    .stop_limit = options_.stop_limit},
                  api_) {
    SelfUpdateOptions update{
        .context = options_.context,
        .allow_loopback_http = options_.update_loopback_http,
        .targets = InstallTargets{options_.program, options_.node_program},
        .api_base = options_.api_base,
        .timings = options_.update_timings,
        .limits = options_.update_limits,
        .say = [this](const std::string& line) { say(line); },
        .stop_node = [this](std::function<void()> then) { supervisor_.stop_node(std::move(then)); },
        .restart =
            [this] {
                // A replacement takes over the whole restart, including the end of this process.
                if (options_.restart)
                    return options_.restart();
                // Detached, so that the new process lives on after this one leaves its event loop.
                QProcess::startDetached(QString::fromStdString(options_.program.string()), {});
                QCoreApplication::exit(0);
            },
    };
    self_update_ = std::make_unique<SelfUpdate>(std::move(update));
    // The default check; set_update_check() replaces it for the menu item only, while the periodic
    // loop keeps using self_update_ directly.
    update_check_ = [this](std::function<void(std::optional<std::string>)> done) {
        self_update_->check_and_install(std::move(done));
    };
}

TrayApp::~TrayApp() = default;

void TrayApp::setup() {
    setup_menu();
    start_tasks();
}

void TrayApp::setup_menu() {
    const auto& data = options_.dirs.data;
    // Without a data folder there is nowhere to keep the marks, so neither first-run default is
    // applied.
    const bool first_login = data && mark_once(*data, "login-default-set");
    if (data && mark_once(*data, "lend-default-set"))
        lending_attempt(1);

    if (const auto& entry = options_.dirs.autostart) {
        // After the first run, an entry that is absent stays absent: a user who switched start at
        // login off does not get it back at the next start.
        if (first_login || autostart_registered(*entry)) {
            // Written again on every start, so that it names this program.
            (void)autostart_unregister(*entry);
            (void)autostart_register(*entry, options_.program);
        }
    }
    // Read back after the rewrite above, so the menu's check mark follows the entry that exists,
    // even when registering failed.
    const bool login_registered =
        options_.dirs.autostart && autostart_registered(*options_.dirs.autostart);

    menu_ = std::make_unique<TrayMenu>(options_.context.version, login_registered);
    connect(menu_.get(), &TrayMenu::clicked, this, [this](const QString& id) { handle_menu(id); });

    // Index 0 matches the initial items_.last_icon, so set_icon(0) has nothing to do until another
    // image has been shown.
    const QImage image = tray_image(0);
    if (image.isNull())
        throw std::runtime_error("the tray image cannot be decoded");
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
    icon_->setObjectName(qs(kTrayIconId));
    icon_->setToolTip(qs(kProductName));
    icon_->setContextMenu(menu_->menu());
    // The menu opens on a left click too.
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    menu_->menu()->popup(QCursor::pos());
            });
    icon_->show();
}

void TrayApp::say(const std::string& line) const {
    if (options_.say)
        return options_.say(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void TrayApp::start_tasks() {
    self_update_->start_loop();
    // The first reading only decides whether a node must be started. The loop then begins from a
    // fresh PollLoop with a reading of its own, without waiting for poll_pause.
    api_.fetch_status([this](std::optional<json::Value> status) {
        if (start_after_initial_check(status.has_value()))
            supervisor_.start_node();
        loop_ = PollLoop{};
        poll_cycle();
    });
}

void TrayApp::poll_cycle() {
    api_.fetch_status([this](std::optional<json::Value> status) { after_poll(std::move(status)); });
}

void TrayApp::after_poll(std::optional<json::Value> status) {
    // Qualified because the member poll_cycle() hides the free function of the same name, which
    // takes the loop state and picks this cycle's steps.
    const PollStep step =
        velnor::tray::poll_cycle(loop_, status.has_value(), supervisor_.child_held());
    if (step.start_node)
        supervisor_.start_node();
    // Both paths end in schedule_poll(), so the pause counts from the end of a cycle and a slow
    // answer cannot make two cycles overlap. A path added here without that call would stop the
    // polling.
    if (!step.refresh_balance) {
        render_status(status ? &*status : nullptr);
        return schedule_poll();
    }
    api_.fetch_balance([this, status = std::move(status)](std::optional<json::Value> balance) {
        // A failed fetch or an unusable answer leaves the previous balance texts in the menu; the
        // status is rendered either way.
        if (balance) {
            if (auto texts = balance_texts(*balance)) {
                menu_->set_balance(texts->first, texts->second);
                emit balance_shown();
            }
        }
        render_status(status ? &*status : nullptr);
        schedule_poll();
    });
}

void TrayApp::schedule_poll() {
    QTimer::singleShot(options_.poll_pause, this, [this] { poll_cycle(); });
}

// Attempts are counted from 1 and run one after another. If the first post fails and
// lending_try_again() allows more, attempt 2 follows after lending_pause; the signal at the end
// carries the number of the last attempt.
void TrayApp::lending_attempt(int attempt) {
    api_.post_json("/control/settings", std::string(kLendingBody), [this, attempt](bool ok) {
        if (lending_try_again(attempt, ok)) {
            QTimer::singleShot(options_.lending_pause, this,
                               [this, attempt] { lending_attempt(attempt + 1); });
            return;
        }
        emit lending_default_done(attempt, ok);
    });
}

void TrayApp::render_status(const json::Value* status) {
    const Rendering r = velnor::tray::render_status(status, supervisor_.node().failure.has_value());
    // Replaced only when the rendering has a value, so the dashboard and folder items keep working
    // with the last known one while the node is silent.
    if (r.dashboard_url)
        items_.dashboard_url = r.dashboard_url;
    if (r.models_dir)
        items_.models_dir = r.models_dir;

    // Has to precede the tooltip and the icon choice, which both read items_.alert_state.shown.
    const AlertChange change = update_alert(items_.alert_state, r.alert_candidate);
    menu_->apply_alert(change);
    if (change.kind != AlertChangeKind::none && icon_)
        icon_->setToolTip(qs(tooltip_for(items_.alert_state.shown)));

    items_.lending = r.lending;
    menu_->apply(r);
    set_icon(choose_icon(items_.alert_state.shown.has_value(), status));
    emit rendered();
}

void TrayApp::set_icon(std::uint8_t index) {
    if (index == items_.last_icon || !icon_)
        return;
    const QImage image = tray_image(index);
    if (image.isNull())
        return;  // tried again at the next rendering
    icon_->setIcon(QIcon(QPixmap::fromImage(image)));
    // Recorded only after the image is set. Had it been stored before a failed decode, the
    // comparison at the top would block the next try.
    items_.last_icon = index;
}

void TrayApp::handle_menu(const QString& id, std::function<void()> done) {
    ClickContext context;
    context.lending = items_.lending;
    // Qt flips a checkable action before it emits triggered, so on a click this is the state the
    // user has just chosen, not the one before.
    if (QAction* a = menu_->item("pause_battery"))
        context.pause_battery_checked = a->isChecked();
    if (QAction* a = menu_->item("pause_low_power"))
        context.pause_low_power_checked = a->isChecked();
    if (items_.alert_state.shown)
        context.shown_alert = items_.alert_state.shown->kind;
    context.models_dir = items_.models_dir;
    context.dashboard_url = items_.dashboard_url;
    context.hub_url = options_.hub_url;

    const MenuAction action = menu_action(id.toStdString(), context);
    // Owns `done` and hands it on by move, so it may run once; each branch below uses it at most
    // once.
    auto refresh = [this, done = std::move(done)]() mutable {
        refresh_after_action(std::move(done));
    };
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::Quit>) {
                // No refresh here, and `done` is not called: the event loop ends as soon as the
                // node is stopped.
                quit(0);
            } else if constexpr (std::is_same_v<A, action::PostSettings>) {
                // The refresh ignores whether the post was accepted. After a refusal the rendering
                // sets the check marks back to what the node reports.
                api_.post_json("/control/settings", a.body,
                               [refresh = std::move(refresh)](bool) mutable { refresh(); });
            } else if constexpr (std::is_same_v<A, action::CheckUpdates>) {
                if (!update_check_)
                    return refresh();
                update_check_(
                    [this, refresh = std::move(refresh)](std::optional<std::string> error) mutable {
                        if (error)
                            say(check_failed_message(*error));
                        refresh();
                    });
            } else {
                // These actions finish at once, so the refresh can follow directly. An action type
                // matched by no branch causes a refresh and nothing else.
                if constexpr (std::is_same_v<A, action::OpenNodeLog>)
                    open_node_log();
                else if constexpr (std::is_same_v<A, action::OpenAddress>)
                    open_address(a.url);
                else if constexpr (std::is_same_v<A, action::OpenFolder>)
                    open_folder(a.path);
                else if constexpr (std::is_same_v<A, action::ToggleLogin>)
                    toggle_login();
                refresh();
            }
        },
        action);
}

void TrayApp::refresh_after_action(std::function<void()> done) {
    api_.fetch_status([this, done = std::move(done)](std::optional<json::Value> status) {
        render_status(status ? &*status : nullptr);
        if (done)
            done();
    });
}

void TrayApp::open_node_log() {
    if (const auto path = supervisor_.log_path())
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path->string())));
}

void TrayApp::open_address(const std::string& url) {
    if (!is_web_address(url))
        return;
    // Strict parsing makes a malformed address an invalid URL instead of repairing it into a
    // different one.
    QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode));
}

void TrayApp::open_folder(const std::string& path) {
    if (!is_existing_folder(path))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void TrayApp::toggle_login() {
    const auto& entry = options_.dirs.autostart;
    if (!entry)
        return;
    // Decides by the entry itself and not by the menu's check mark, which may be out of date if
    // the entry was changed elsewhere.
    if (autostart_registered(*entry))
        (void)autostart_unregister(*entry);
    else
        (void)autostart_register(*entry, options_.program);
}

void TrayApp::quit(int status) {
    // The exit is passed as the continuation, so the event loop keeps running while the node is
    // being stopped.
    supervisor_.stop_node([status] { QCoreApplication::exit(status); });
}

void TrayApp::stop_then(std::function<void()> then) {
    supervisor_.stop_node(std::move(then));
}

}  // namespace velnor::tray
