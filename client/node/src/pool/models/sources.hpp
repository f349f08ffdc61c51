// Where a model file may come from and how a failed try at a source is
// explained: the kind of a source URL, the order in which a file's URLs are
// tried, answers that are refusals or pages from a network in between, and
// certificate failures. Pure functions: nothing here touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::models {

// In the order sources are tried.
enum class SourceClass { Mirror, MirrorBucket, Upstream };

// "mirror", "mirror-bucket", "upstream".
std::string_view source_label(SourceClass c);

// The hosts that make a source one of our own.
struct SourceHosts {
    std::string mirror_host;    // the model mirror's host, compared exactly
    std::string bucket_suffix;  // ".provider.example": the bucket hosts' common suffix
};

// From the build's model mirror and bucket addresses: the mirror's host, and
// the bucket host from its first dot on.
SourceHosts build_source_hosts();

SourceClass source_class(std::string_view url, const SourceHosts& hosts);

// The file's URLs by class (mirror, bucket, upstream; catalog order within a
// class); with `own_sources_only` only the mirror's.
std::vector<std::string> usable_sources(const protocol::ModelFile& file, bool own_sources_only,
                                        const SourceHosts& hosts);

// A text when the answer is a refusal or a page from something other than
// the model source. `content_type` and `server` are lower-cased, empty when
// absent.
std::optional<std::string> explain_http_answer(std::uint16_t status, std::string_view content_type,
                                               std::string_view server);

// A request that failed for a certificate: the transfer's TLS refused one.
bool is_certificate_failure(net::HttpErrorKind kind);

// An error and its causes, outermost first, on one line joined by ": ".
std::string error_chain_text(std::span<const std::string> chain);

}  // namespace velnor::node::pool::models
