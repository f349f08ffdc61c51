// The node as the tray app's child process: start, the output pump into
// node.log, and the orderly stop (shutdown request, up to 25 s, then kill).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "core/node_log.hpp"
#include "shell/local_api.hpp"

namespace velnor::tray {

// The tray app's record of the node process.
struct Node {
    std::optional<std::string> failure;  // the text of the last failed start
    QPointer<QProcess> child;            // the node process started last, while it runs
    bool started = false;                // a start has succeeded; never cleared
    bool quitting = false;               // a stop has begun; never cleared
};

struct SupervisorOptions {
    std::filesystem::path program;                 // velnor-node beside the app
    std::optional<std::filesystem::path> log_dir;  // the per-app log folder
    std::chrono::milliseconds stop_step = std::chrono::milliseconds(250);
    std::chrono::milliseconds stop_limit = std::chrono::seconds(25);
    // After a kill, how long to wait for the process to be reaped (and its
    // exit line written) before the stop completes anyway.
    std::chrono::milliseconds reap_limit = std::chrono::seconds(5);
};

class NodeSupervisor : public QObject {
    Q_OBJECT
  public:
    NodeSupervisor(SupervisorOptions options, LocalApi& api, QObject* parent = nullptr);
    ~NodeSupervisor() override;

    const Node& node() const { return node_; }
    bool child_held() const { return !node_.child.isNull(); }

    // Starts `velnor-node pool` unless a stop has begun; never waits for the
    // node to come up.
    void start_node();
    // Stops a node this app started; `done` runs once it has ended or been
    // killed, or at once when there is nothing to stop. A stop that begins
    // while another runs joins it.
    void stop_node(std::function<void()> done);
    bool stop_finished() const { return stop_finished_; }

    std::optional<std::filesystem::path> log_path() const;

  signals:
    // The node process ended and its exit line is written.
    void node_ended();

  private:
    void pump_output(QProcess* process, QProcess::ProcessChannel channel);
    void on_finished(QProcess* process, int code, QProcess::ExitStatus status);
    void stop_wait(std::chrono::milliseconds elapsed);
    void finish_stop();

    struct Pump {
        std::optional<platform::OwnedFd> log;
        LineSplitter out;
        LineSplitter err;
    };

    SupervisorOptions options_;
    LocalApi& api_;
    Node node_;
    std::map<QProcess*, Pump> pumps_;
    std::vector<std::function<void()>> stop_waiters_;
    bool stopping_ = false;
    bool stop_finished_ = false;
    QPointer<QProcess> killed_;
};

}  // namespace velnor::tray
