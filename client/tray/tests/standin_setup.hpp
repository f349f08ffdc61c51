// The stand-in node of the in-process tray tests: its port, record and
// status file, set through the environment for the test's length.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "qt_test_support.hpp"
#include "shell/tray_app.hpp"

namespace velnor::tray::testing {

using velnor::testing::TempDir;

inline const fs::path kStandin = VELNOR_TRAY_STANDIN;

// Sets variables for the test's length (the node child inherits them).
class EnvVars {
  public:
    void set(const char* name, const std::string& value) {
        // Only the first set of a name saves what was there. The constructor below sets
        // STANDIN_TURN and a test may set it again; what comes back at the end is the value from
        // before both.
        if (!saved_.count(name))
            saved_[name] = qEnvironmentVariableIsSet(name)
                               ? std::optional(qEnvironmentVariable(name).toStdString())
                               : std::nullopt;
        qputenv(name, QByteArray::fromStdString(value));
    }
    ~EnvVars() {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name.c_str(), QByteArray::fromStdString(*value));
            else
                qunsetenv(name.c_str());
        }
    }

  private:
    // Without a value, the name was not set at all, so the destructor removes it instead of
    // leaving it empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

struct StandinSetup {
    // The paths below are built from dir, so it has to be declared before them. env comes last and
    // is destroyed first: the variables are restored before dir goes.
    TempDir dir;
    std::uint16_t port = free_port();
    fs::path record = dir.path / "record.jsonl";
    fs::path status = dir.path / "status.json";
    fs::path balance = dir.path / "balance.json";
    fs::path logs = dir.path / "logs";
    EnvVars env;

    StandinSetup() {
        // Overwrites whatever the calling shell had for these switches, so each test starts from
        // the same values and changes the ones it needs through env.
        for (const char* name :
             {"STANDIN_REFUSE_SETTINGS", "STANDIN_IGNORE_SHUTDOWN", "STANDIN_EXIT_CODE",
              "STANDIN_OUTPUT", "STANDIN_TURN", "STANDIN_EXIT_AFTER_REPORT"})
            env.set(name, "");
        env.set("STANDIN_PORT", std::to_string(port));
        env.set("STANDIN_RECORD", record.string());
        env.set("STANDIN_STATUS", status.string());
        env.set("STANDIN_BALANCE", balance.string());
        // The balance file is only named above, not created; a test that needs one writes it.
        write(status, R"({"lending": true, "pool": {"state": "idle"}})");
    }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }

    TrayOptions options(std::optional<fs::path> data = std::nullopt) const {
        TrayOptions o;
        o.context = app_context("0.1.38", "https://dl.invalid/{{target}}-{{arch}}.json", "unset");
        o.dirs.data = data;
        o.dirs.logs = logs;
        o.dirs.autostart = dir.path / "autostart" / "velnor.desktop";
        o.program = "/opt/velnor/velnor";
        o.node_program = kStandin;
        o.api_base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        o.hub_url = "https://hub.invalid";
        o.poll_pause = 100ms;
        o.lending_pause = 20ms;
        o.stop_step = 50ms;
        // With steps of 50 ms this is 20 steps, so a node that does not stop costs a test about a
        // second.
        o.stop_limit = 1s;
        return o;
    }

    std::string node_log() const { return read_text(logs / "node.log"); }
};

}  // namespace velnor::tray::testing
