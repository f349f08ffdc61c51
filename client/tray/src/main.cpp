// velnor: the tray app. It starts `velnor-node pool` beside it, shows the
// node's state in its tray menu, and stops the node before it ends.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include "base/build_settings.hpp"
#include "base/platform.hpp"
#include "core/actions.hpp"
#include "core/app_context.hpp"
#include "core/desktop.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_app.hpp"
#include "tray_build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velnor::tray;

std::optional<fs::file_time_type> write_time(const std::optional<fs::path>& exe) {
    if (!exe)
        return std::nullopt;
    std::error_code ec;
    const auto time = fs::last_write_time(*exe, ec);
    if (ec)
        return std::nullopt;
    return time;
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return path;
}

// The test build's settings of the self-update from the environment.
void apply_update_test_hooks(AppContext& context, TrayOptions& options) {
    using velnor::platform::env_text;
    if (!kTrayTestHooks)
        return;
    options.update_loopback_http = true;
    if (auto endpoint = env_text("VELNOR_TEST_TRAY_UPDATE_ENDPOINT"))
        context.update_endpoint = *endpoint;
    if (auto key = env_text("VELNOR_TEST_TRAY_UPDATE_PUBKEY"))
        context.update_pubkey = *key;
    long long second_ms = 0;
    if (auto second = env_text("VELNOR_TEST_TRAY_UPDATE_SECOND_MS");
        second &&
        std::from_chars(second->data(), second->data() + second->size(), second_ms).ec ==
            std::errc{} &&
        second_ms > 0) {
        const std::chrono::milliseconds ms(second_ms);
        UpdateTimings& t = options.update_timings;
        t.first_pause = ms * 120;
        t.check_pause = ms * 600;
        t.jitter_unit = ms;
        t.turn_retry = ms * 60;
    }
}

DesktopEnv desktop_env() {
    using velnor::platform::env_text;
    return DesktopEnv{env_text("HOME"), env_text("XDG_DATA_HOME"), env_text("XDG_STATE_HOME"),
                      env_text("XDG_CONFIG_HOME")};
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> exe = running_executable();
    const std::optional<fs::file_time_type> exe_write_time = write_time(exe);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    AppContext context = app_context(kTrayVersion, kTrayUpdateEndpoint, kTrayUpdatePubkey);
    QApplication::setApplicationName(QString::fromStdString(context.main_program));
    QApplication::setApplicationVersion(QString::fromStdString(context.version));

    SingleInstance guard(SingleInstance::default_folder());
    if (!guard.acquire()) {
        guard.notify_running(QApplication::arguments(), QDir::currentPath());
        return 0;
    }

    const fs::path program =
        exe.value_or(fs::path(QApplication::applicationFilePath().toStdString()));
    TrayOptions options{
        .context = context,
        .dirs = app_dirs(desktop_env()),
        .program = program,
        .node_program =
            fs::path(QApplication::applicationDirPath().toStdString()) / context.node_program,
        .hub_url =
            hub_url(velnor::platform::env_text("VELNOR_HUB"), velnor::build::default_hub_url()),
    };
    apply_update_test_hooks(context, options);
    options.context = context;
    // After an update the installed program starts in place of this one:
    // the guard is let go first so that it can take it.
    options.restart = [&guard, program] {
        guard.release();
        QProcess::startDetached(QString::fromStdString(program.string()), {});
        QCoreApplication::exit(0);
    };
    TrayApp tray(std::move(options));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(tray_image(0))));

    // The desktop session ending or a service manager stopping the app:
    // as the quit item does, the node is asked to stop first.
    std::optional<QSocketNotifier> on_signal;
    auto signal_fd = velnor::platform::stop_signal_descriptor();
    if (signal_fd) {
        on_signal.emplace(signal_fd->get(), QSocketNotifier::Read);
        QObject::connect(&*on_signal, &QSocketNotifier::activated, &tray, [&] {
            char drained[16];
            while (::read(signal_fd->get(), drained, sizeof drained) > 0) {
            }
            tray.quit(0);
        });
    }

    // A second start: when an update replaced this executable, stop the node
    // and start the new program (the guard let go first).
    QObject::connect(&guard, &SingleInstance::second_instance, &tray, [&] {
        const auto now = write_time(exe);
        if (!now || !exe_write_time || *now == *exe_write_time)
            return;
        tray.stop_then([&guard, exe] {
            guard.release();
            QProcess::startDetached(QString::fromStdString(exe->string()), {});
            QCoreApplication::exit(0);
        });
    });

    // However the loop ends, the node this app started stops before the
    // process does (the stop itself is bounded: 3 s, 25 s, then a kill).
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &tray, [&] {
        if (tray.supervisor().stop_finished())
            return;
        QEventLoop wait;
        bool stopped = false;
        tray.stop_then([&] {
            stopped = true;
            wait.quit();
        });
        if (!stopped)
            wait.exec();
    });

    try {
        tray.setup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    return QApplication::exec();
}
