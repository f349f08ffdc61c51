/*
 * Runs the node as a child process, copies its output into the log line by line, and stops it in
 * stages. Each started process has an entry in pumps_ from its start until on_finished has written
 * its exit line, so a missing entry means the process is fully dealt with. A stop sends the
 * shutdown request, polls node_.child through stop_wait, kills the process if the limit passes,
 * and ends in finish_stop, which runs the queued callbacks. Once stop_node has been called,
 * start_node does nothing.
 */
#include "shell/node_supervisor.hpp"

#include <csignal>
#include <cstdio>

#include "core/supervision.hpp"

namespace velnor::tray {

NodeSupervisor::NodeSupervisor(SupervisorOptions options, LocalApi& api, QObject* parent)
    : QObject(parent), options_(std::move(options)), api_(api) {}

NodeSupervisor::~NodeSupervisor() {
    // A process still held here outlives the app only when the app is torn
    // down without a stop (tests); QProcess kills it when destroyed.
    for (auto& [process, pump] : pumps_) {
        // Deleting a running QProcess kills it and waits for its end, which can emit finished;
        // still connected, on_finished would erase from pumps_ in the middle of this loop.
        process->disconnect(this);
        delete process;
    }
}

std::optional<std::filesystem::path> NodeSupervisor::log_path() const {
    return node_log_path(options_.log_dir);
}

void NodeSupervisor::start_node() {
    if (node_.quitting)
        return;
    auto* process = new QProcess(this);
    process->setProgram(QString::fromStdString(options_.program.string()));
    process->setArguments({QStringLiteral("pool")});
    process->setStandardInputFile(QProcess::nullDevice());
    process->start();
    // Blocks for up to 10 s, but only until the program is launched, not until the node's API
    // answers.
    if (!process->waitForStarted(10000)) {
        const std::string text =
            "could not start velnor-node: " + process->errorString().toStdString();
        delete process;
        std::fprintf(stderr, "%s\n", text.c_str());
        if (auto log = open_node_log(log_path()))
            append_ignoring_errors(*log, text + "\n");
        node_.failure = text;
        return;
    }
    node_.failure.reset();
    node_.child = process;
    node_.started = true;

    // The entry must exist before the signals are connected, since the handlers ignore a process
    // that has none.
    Pump& pump = pumps_[process];
    pump.log = open_node_log(log_path());
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this, process] { pump_output(process, QProcess::StandardOutput); });
    connect(process, &QProcess::readyReadStandardError, this,
            [this, process] { pump_output(process, QProcess::StandardError); });
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus status) {
                on_finished(process, code, status);
            });
}

void NodeSupervisor::pump_output(QProcess* process, QProcess::ProcessChannel channel) {
    auto it = pumps_.find(process);
    if (it == pumps_.end())
        return;
    Pump& pump = it->second;
    process->setReadChannel(channel);
    const QByteArray bytes = process->readAll();
    // A read can end in the middle of a line, so each channel has its own splitter and unfinished
    // pieces of the two never mix.
    LineSplitter& lines = channel == QProcess::StandardOutput ? pump.out : pump.err;
    lines.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
               [&](std::string_view line) {
                   if (pump.log)
                       append_ignoring_errors(*pump.log, log_piece(line));
               });
}

// Order matters here: the last output is read, unfinished lines are flushed, and only then is the
// exit line written. The entry is erased and the child cleared before node_ended goes out, because
// the stop code checks both.
void NodeSupervisor::on_finished(QProcess* process, int code, QProcess::ExitStatus status) {
    auto it = pumps_.find(process);
    if (it == pumps_.end())
        return;
    pump_output(process, QProcess::StandardOutput);
    pump_output(process, QProcess::StandardError);
    Pump& pump = it->second;
    for (LineSplitter* lines : {&pump.out, &pump.err}) {
        if (auto rest = lines->take_rest(); rest && pump.log)
            append_ignoring_errors(*pump.log, log_piece(*rest));
    }
    // On a crash Qt reports the signal number as the exit code.
    const bool crashed = status == QProcess::CrashExit;
    // An exit with code 1 is passed as (1, nothing), an end by signal 9 as (nothing, 9).
    if (pump.log)
        append_ignoring_errors(*pump.log, exit_line(crashed ? std::nullopt : std::optional(code),
                                                    crashed ? std::optional(code) : std::nullopt));
    pumps_.erase(it);
    if (node_.child == process)
        node_.child.clear();
    process->deleteLater();
    emit node_ended();
}

void NodeSupervisor::stop_node(std::function<void()> done) {
    node_.quitting = true;
    if (stop_finished_ || !node_.started || node_.child.isNull()) {
        // After a kill node_.child is already empty while the stop still waits for the process to
        // be reaped; a caller arriving then must join the waiters and not be answered early.
        if (!stopping_) {
            if (done)
                done();
            return;
        }
    }
    if (done)
        stop_waiters_.push_back(std::move(done));
    if (stopping_)
        return;
    stopping_ = true;
    // The result is ignored: a node that refuses or misses the request gets the same wait, and
    // then the kill.
    api_.post_json("/control/shutdown", "{}",
                   [this](bool) { stop_wait(std::chrono::milliseconds(0)); });
}

// Elapsed time is the sum of the sleeps, not a clock reading, and starts after the shutdown
// request has ended. With the default 250 ms steps, 25 s is reached after 100 sleeps.
void NodeSupervisor::stop_wait(std::chrono::milliseconds elapsed) {
    switch (stop_step(elapsed, node_.child.isNull(), options_.stop_limit)) {
        case StopStep::done:
            return finish_stop();
        case StopStep::sleep:
            QTimer::singleShot(options_.stop_step, this,
                               [this, elapsed] { stop_wait(elapsed + options_.stop_step); });
            return;
        case StopStep::kill: {
            QProcess* process = node_.child.data();
            node_.child.clear();
            killed_ = process;
            process->kill();
            // Wait for the reaping (which writes the exit line), with a limit.
            auto* limit = new QTimer(this);
            limit->setSingleShot(true);
            connect(limit, &QTimer::timeout, this, [this, limit] {
                limit->deleteLater();
                finish_stop();
            });
            connect(this, &NodeSupervisor::node_ended, limit, [this, limit] {
                // Another process may have caused this signal, so the stop completes only when the
                // killed one has lost its entry.
                if (killed_.isNull() || pumps_.count(killed_.data()) == 0) {
                    limit->deleteLater();
                    finish_stop();
                }
            });
            limit->start(options_.reap_limit);
            return;
        }
    }
}

void NodeSupervisor::finish_stop() {
    if (stop_finished_)
        return;
    // State is settled and the list moved out before any waiter runs, so a waiter that calls
    // stop_node again is answered at once and does not change the list being walked.
    stop_finished_ = true;
    stopping_ = false;
    auto waiters = std::move(stop_waiters_);
    for (auto& waiter : waiters)
        waiter();
}

}  // namespace velnor::tray
