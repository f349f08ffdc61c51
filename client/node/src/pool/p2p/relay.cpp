#include "pool/p2p/relay.hpp"

#include <boost/url/parse.hpp>
// Boost.URL is used as a header-only library: its sources are compiled here,
// in this one translation unit of the node.
#include <boost/url/src.hpp>

namespace velnor::node::pool::p2p {

std::optional<std::string> relay_url_or_default(std::string_view hub, std::string_view default_hub,
                                                std::string_view default_relay) {
    std::string_view trimmed = hub;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return std::nullopt;
    const std::string_view relay = trimmed == default_hub ? default_relay : trimmed;
    if (!boost::urls::parse_uri(relay))
        return std::nullopt;
    if (!hub.starts_with("https://"))
        return std::nullopt;
    return std::string(relay);
}

}  // namespace velnor::node::pool::p2p
