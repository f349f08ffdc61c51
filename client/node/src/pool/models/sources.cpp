/*
 * Ranks a model file's download URLs by the kind of host they point to, and puts failed answers
 * and error chains into words. The hosts come from the build settings through build_source_hosts;
 * source_class compares a URL with them, and usable_sources sorts and filters by the result.
 */
#include "pool/models/sources.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/build_settings.hpp"

namespace velnor::node::pool::models {

namespace {

// The host of "scheme://host/...": what stands between the first "://" and
// the next slash, cut at a second "://" as well.
std::string_view host_part(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find("://"));
    return rest.substr(0, rest.find('/'));
}

}  // namespace

std::string_view source_label(SourceClass c) {
    switch (c) {
        case SourceClass::Mirror:
            return "mirror";
        case SourceClass::MirrorBucket:
            return "mirror-bucket";
        case SourceClass::Upstream:
            return "upstream";
    }
    return "upstream";
}

SourceHosts build_source_hosts() {
    SourceHosts hosts;
    hosts.mirror_host = std::string(host_part(build::model_mirror()));
    const std::string_view bucket = host_part(build::model_storage());
    // Cuts at the first dot and keeps it: "b.store.example" gives ".store.example", so
    // "c.store.example" matches too but "mystore.example" does not.
    const std::size_t dot = bucket.find('.');
    // A bucket address without a dot names no provider domain: no URL may
    // then count as a bucket.
    hosts.bucket_suffix =
        dot == std::string_view::npos ? std::string() : std::string(bucket.substr(dot));
    return hosts;
}

SourceClass source_class(std::string_view url, const SourceHosts& hosts) {
    if (url.find("://") == std::string_view::npos)
        return SourceClass::Upstream;
    const std::string_view host = host_part(url);
    if (!hosts.mirror_host.empty() && host == hosts.mirror_host)
        return SourceClass::Mirror;
    // The emptiness test matters because every string ends with an empty suffix; without it, each
    // URL that is not the mirror's would pass as a bucket.
    if (!hosts.bucket_suffix.empty() && host.ends_with(hosts.bucket_suffix))
        return SourceClass::MirrorBucket;
    return SourceClass::Upstream;
}

std::vector<std::string> usable_sources(const protocol::ModelFile& file, bool own_sources_only,
                                        const SourceHosts& hosts) {
    std::vector<std::string> urls = file.urls;
    // The rank is the declaration order of SourceClass, so reordering its enumerators changes
    // which source comes first. The stable sort keeps the catalog's order within a class.
    std::stable_sort(urls.begin(), urls.end(), [&](const std::string& a, const std::string& b) {
        return source_class(a, hosts) < source_class(b, hosts);
    });
    // Bucket URLs go as well, not just upstream ones, so the list may end up empty.
    if (own_sources_only) {
        std::erase_if(urls, [&](const std::string& u) {
            return source_class(u, hosts) != SourceClass::Mirror;
        });
    }
    return urls;
}

// No text means only that there is nothing to explain, not that the request succeeded: a 404 gives
// none either.
std::optional<std::string> explain_http_answer(std::uint16_t status, std::string_view content_type,
                                               std::string_view server) {
    const bool html = content_type.size() >= 9 && content_type.starts_with("text/html");
    if (status == 403 || status == 451)
        return fmt::format("HTTP {}: refused by the network or the source", status);
    if (status == 407)
        return std::string("HTTP 407: the network proxy wants credentials");
    if (status >= 200 && status <= 299) {
        // A success status alone does not prove the file arrived, since a page can be served in
        // its place.
        if (html)
            return fmt::format("HTTP {} with an HTML page instead of the model file", status);
        return std::nullopt;
    }
    if (status >= 500 && status <= 599 && html) {
        // A 5xx page whose server text contains this name is left unexplained, while a 502 page
        // from "proxy" reads "HTTP 502 with an HTML page from proxy".
        if (server.find("cloudflare") != std::string_view::npos)
            return std::nullopt;
        return fmt::format("HTTP {} with an HTML page from {}", status,
                           server.empty() ? std::string_view("an unnamed server") : server);
    }
    return std::nullopt;
}

bool is_certificate_failure(net::HttpErrorKind kind) {
    return kind == net::HttpErrorKind::tls;
}

std::string error_chain_text(std::span<const std::string> chain) {
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // The separator goes only between entries: "a" and "b" give "a: b", and an empty chain
        // gives empty text.
        if (i > 0)
            out += ": ";
        out += chain[i];
    }
    return out;
}

}  // namespace velnor::node::pool::models
