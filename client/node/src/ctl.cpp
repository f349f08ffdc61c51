#include "ctl.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::node {

const std::string& ctl_usage() {
    static const std::string text = R"(Usage: velnor-node ctl [--api-port PORT] COMMAND

Drive the running node through its local API (127.0.0.1:17080).

Commands:
  status             The node's state as JSON: lending, engine role and state,
                     pool, update, logs
  lend on|off        Lend or stop lending (saved)
  share F            Share of GPU memory to lend, 0.1 to 0.9 (saved)
  ram F              Share of free RAM to lend next to the GPU, 0 to 0.9
  battery on|off     Pause lending on battery (saved)
  update             Check for an update now (headless installs)
  wallet ID          Earn into this wallet from now on (lvw_…, saved)
  logs               Where the logs are
  wait [SECS]        Wait until the node is connected to the hub (default 120))";
    return text;
}

Result<Ok, std::string> run_ctl(const std::vector<std::string>& args) {
    std::uint16_t port = 17080;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--api-port") {
            if (i + 1 >= args.size())
                return Err(std::string("--api-port needs a port"));
            auto p = text::parse_u16(args[++i]);
            if (!p)
                return Err(std::string("--api-port needs a port"));
            port = *p;
        } else if (a == "-h" || a == "--help") {
            std::fputs((ctl_usage() + "\n").c_str(), stdout);
            return Ok{};
        } else {
            words.push_back(a);
        }
    }
    // Until the local API client lands, every request fails as it would with
    // no node listening.
    const std::string url = fmt::format("http://127.0.0.1:{}/status", port);
    return Err(fmt::format(
        "{}: error sending request for url ({}) (is the node running? see `velnor-node ctl "
        "--help`)",
        url, url));
}

}  // namespace velnor::node
