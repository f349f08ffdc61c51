/*
 * Turns the argument list into a PoolOptions in one pass from left to right. Each round takes one
 * argument, splits off an inline value if there is one, picks a branch by the key and, where that
 * branch needs a value from the list, moves the shared index past it. Optional fields stay unset
 * until their option is met, so a caller can tell "not given" from a given value; a repeated
 * option overwrites the earlier one.
 */
#include "pool_options.hpp"

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"

namespace velnor::node {

namespace {

// Gives the option's value: the inline one (even empty), else the next
// argument whatever it looks like.
Result<std::string, std::string> option_value(std::string_view key,
                                              const std::optional<std::string>& inline_value,
                                              const std::vector<std::string>& args,
                                              std::size_t& i) {
    if (inline_value)
        return *inline_value;
    // Moving `i` here keeps the parse loop from reading the value as an option: with "--hub"
    // "--lend" the hub becomes "--lend" and lending stays unset.
    if (i + 1 < args.size())
        return args[++i];
    return Err(fmt::format("{} needs a value", key));
}

}  // namespace

// Built on the first call and kept until the process ends, so the reference stays valid. The one
// {} takes the default hub URL; a literal brace added to the text has to be doubled for fmt.
const std::string& pool_usage() {
    static const std::string text = fmt::format(
        R"(Usage: velnor-node pool [options]

Join the Velnor LLM pool. Lends memory and serves the local API on
http://127.0.0.1:17080.

Options:
  --hub URL          Pool hub (default {}, or VELNOR_HUB)
  --name NAME        Label on the dashboard (default: host name)
  --state-dir DIR    Identity key, settings, models, logs (default ~/.velnor,
                     or VELNOR_STATE_DIR)
  --engine-dir DIR   Folder with llama-server and ggml-rpc-server
  --api-port PORT    Local API port (default 17080)
  --wallet ID        Wallet this node earns credits into: lvw_ and 64 hex
                     characters, a public id (or VELNOR_WALLET). Without
                     it the node earns into its own key
  --lend, --no-lend  Switch lending on or off now (saved). Without either,
                     the saved choice stands; a first start does not lend
  --pause-on-battery on|off
                     Stop lending while on battery (default on; saved)
  --pause-on-low-power on|off
                     Also stop in Low Power Mode or battery saver
                     (default off; saved)
  -h, --help         Show this help

A <state-dir>/pool.toml, when present, is read first; flags override it.
pool_settings.json keeps the last lending choice; a flag on the command line
replaces it, a pool.toml `lend` only sets the first start.)",
        build::default_hub_url());
    return text;
}

std::optional<bool> parse_on_off_word(std::string_view word) {
    if (word == "on" || word == "yes" || word == "true" || word == "1")
        return true;
    if (word == "off" || word == "no" || word == "false" || word == "0")
        return false;
    return std::nullopt;
}

Result<PoolOptions, std::string> parse_pool_options(const std::vector<std::string>& args) {
    PoolOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string key = arg;
        std::optional<std::string> inline_value;
        // Only "--key=value" splits; "-h=1" and "name=x" stay whole keys.
        if (const auto eq = arg.find('=');
            eq != std::string::npos && eq >= 2 && arg.starts_with("--")) {
            // The split is at the first equals sign: "--hub=a=b" gives "--hub" and "a=b". "--=x"
            // gives the key "--", which ends as an unknown option.
            key = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }

        // Holds the loop's `i` by reference, so call it once per option at most: without an inline
        // value a second call would swallow another argument.
        auto take = [&]() { return option_value(key, inline_value, args, i); };
        // The word is required here, unlike for --lend: "--pause-on-battery" "--lend" fails,
        // because "--lend" is taken as the value.
        auto take_on_off = [&](std::optional<bool>& field) -> Result<Ok, std::string> {
            auto v = take();
            if (!v)
                return Err(std::move(v).error());
            auto b = parse_on_off_word(*v);
            if (!b)
                return Err(fmt::format("{} takes on or off", key));
            field = *b;
            return Ok{};
        };

        if (key == "-h" || key == "--help") {
            // The parse goes on after help, so a bad argument further along still fails the whole
            // call.
            o.help = true;
        } else if (key == "--hub" || key == "--name" || key == "--wallet") {
            auto v = take();
            if (!v)
                return Err(std::move(v).error());
            (key == "--hub" ? o.hub : key == "--name" ? o.name : o.wallet) = std::move(*v);
        } else if (key == "--state-dir" || key == "--engine-dir") {
            auto v = take();
            if (!v)
                return Err(std::move(v).error());
            (key == "--state-dir" ? o.state_dir : o.engine_dir) = std::filesystem::path(*v);
        } else if (key == "--api-port") {
            auto v = take();
            if (!v)
                return Err(std::move(v).error());
            auto port = text::parse_u16(*v);
            if (!port)
                return Err(std::string("--api-port must be a port number"));
            o.api_port = *port;
        } else if (key == "--lend") {
            // Only the inline form carries a word: "--lend=off" switches lending off, while in
            // "--lend off" the "off" is read next and refused as an unknown option.
            if (!inline_value) {
                o.lend = true;  // the next argument is never its value
            } else {
                auto b = parse_on_off_word(*inline_value);
                if (!b)
                    return Err(std::string("--lend takes on or off"));
                o.lend = *b;
            }
        } else if (key == "--no-lend") {
            o.lend = false;
        } else if (key == "--pause-on-battery") {
            if (auto r = take_on_off(o.pause_on_battery); !r)
                return Err(std::move(r).error());
        } else if (key == "--pause-on-low-power") {
            if (auto r = take_on_off(o.pause_on_low_power); !r)
                return Err(std::move(r).error());
        } else {
            // Words without dashes end here too, since the pool command takes no positional
            // arguments.
            return Err(fmt::format("unknown option {}\n\n{}", key, pool_usage()));
        }
    }
    return o;
}

}  // namespace velnor::node
