/*
 * Picks one action from the command-line words and runs it to its end inside the coroutine
 * async_main. With no words, a configuration file or the built-in defaults choose the mode; with
 * "pool", the options and the environment are resolved into the same kind of configuration. Both
 * routes meet in run_mode, which runs either the pool node or the coordinator under one
 * cancellation token. The other commands do their work and return without reaching run_mode, and
 * failures come back to the caller as an AppError.
 */
#include "app.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "config/loader.hpp"
#include "coordinator/run.hpp"
#include "ctl.hpp"
#include "pool/environment.hpp"
#include "pool/release.hpp"
#include "pool/resolve_config.hpp"
#include "pool/run.hpp"
#include "pool_options.hpp"
#include "runtime/cancellation.hpp"
#include "stop_signal.hpp"

namespace velnor::node {

namespace {

constexpr std::string_view kTarget = "velnor_node";

void print_out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Runs the mode the configuration names, with the stop signal watching.
boost::asio::awaitable<Status<AppError>> run_mode(const config::NodeConfig& cfg,
                                                  pool::PoolEnvironment env) {
    runtime::CancellationToken shutdown;
    // The watcher is started before either mode and given the token the mode gets, so a stop
    // signal during a slow start can still reach it.
    co_await start_stop_signal_task(shutdown);
    if (cfg.pool.enabled)
        co_return co_await pool::run_pool_node(cfg, std::move(env), shutdown);
    co_return co_await coordinator::run_coordinator_node(cfg, shutdown);
}

}  // namespace

std::string general_help() {
    return fmt::format(
        "Usage: velnor-node [pool [options] | ctl COMMAND | release COMMAND | version]\n"
        "\n"
        "Without arguments, reads VELNOR_CONFIG or ./config.toml.\n"
        "\n"
        "{}\n\n{}\n\n{}\n",
        pool_usage(), ctl_usage(), release_usage());
}

const std::string& release_usage() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::string text = R"(Usage: velnor-node release COMMAND

  keygen SECRET_FILE             New release key: writes the secret (hex) to
                                 SECRET_FILE, prints the public half
  manifest VERSION DIR           Write DIR/manifest.json for the artifacts in DIR
                                 (velnor-node-VERSION-<platform>.tar.gz and
                                 Loomvale-LLM_VERSION_aarch64.dmg)
  sign SECRET_FILE MANIFEST      Write MANIFEST.sig
  verify MANIFEST [SIG] [--key HEX]
                                 Check a manifest against the built-in release
                                 key (or HEX))";
    return text;
}

boost::asio::awaitable<Status<AppError>> async_main(std::vector<std::string> args) {
    // Comes first because the branch for a missing configuration file already logs.
    log::init_from_environment();

    if (args.empty()) {
        // No first argument: the configuration file decides the mode.
        const std::string path = platform::env_text("VELNOR_CONFIG").value_or("config.toml");
        config::VelnorConfig loaded;
        std::error_code ec;
        // Anything the file system cannot report on counts as missing; a
        // folder is present and fails in the loader.
        if (!std::filesystem::exists(path, ec)) {
            LOG_INFO(kTarget, "No config file; using defaults", log::kv("path", path));
            loaded = config::velnor_config_default();
        } else {
            auto r = config::load_config(path);
            if (!r)
                co_return Err(AppError(std::move(r).error()));
            loaded = std::move(*r);
        }
        // Only the node section matters from here on.
        const config::NodeConfig node_cfg = std::move(loaded.node);
        pool::PoolEnvironment env = pool::read_pool_environment();
        env.arguments = args;
        co_return co_await run_mode(node_cfg, std::move(env));
    }

    const std::string& first = args.front();
    // The command word is dropped for the subcommand parsers: "release verify m.json" leaves
    // {"verify", "m.json"}, and a lone "release" leaves an empty list.
    const std::vector<std::string> rest(args.begin() + 1, args.end());

    if (first == "version" || first == "-V" || first == "--version") {
        print_out(fmt::format("{}\n", build::version_text()));
        co_return Ok{};
    }
    if (first == "-h" || first == "--help") {
        print_out(general_help());
        co_return Ok{};
    }
    if (first == "ctl") {
        auto r = co_await run_ctl(rest);
        if (!r)
            co_return Err(AppError(std::move(r).error()));
        co_return Ok{};
    }
    if (first == "release") {
        // Not awaited, unlike ctl: it holds the calling thread until the command is done.
        auto r = pool::run_release_command(rest);
        if (!r)
            co_return Err(AppError(std::move(r).error()));
        co_return Ok{};
    }
    if (first == "pool") {
        auto options = parse_pool_options(rest);
        if (!options)
            co_return Err(AppError(std::move(options).error()));
        // Checked before the environment is read and the configuration resolved, so help is
        // printed even where resolving would fail.
        if (options->help) {
            print_out(pool_usage() + "\n");
            co_return Ok{};
        }
        pool::PoolEnvironment env = pool::read_pool_environment();
        // The whole list, with "pool" still in front, unlike the rest given to the option parser.
        // It is set before resolve_pool_config, which receives env too.
        env.arguments = args;
        auto cfg = pool::resolve_pool_config(*options, env);
        if (!cfg)
            co_return Err(AppError(std::move(cfg).error()));
        // run_mode takes the configuration by reference, so it lives in this coroutine's frame,
        // which co_await keeps until the mode ends.
        const config::NodeConfig node_cfg = std::move(*cfg);
        co_return co_await run_mode(node_cfg, std::move(env));
    }
    // A file path lands here too: "velnor-node my.toml" is an unknown command, as a path is taken
    // from VELNOR_CONFIG alone.
    co_return Err(AppError(fmt::format("unknown command {}; try velnor-node --help", first)));
}

}  // namespace velnor::node
