// The local API answers only callers that name this machine by a loopback
// name. Listening on 127.0.0.1 keeps other machines out, but not a web page
// in a local browser: a page of any site can make the browser send requests
// to 127.0.0.1 (and, through DNS rebinding, under a name of the site's own
// choosing). The browser always says which name it used (Host) and, for
// requests from a page, which page sent it (Origin); both must be loopback
// names for the request to reach a route.
#pragma once

#include <optional>
#include <string_view>

namespace velnor::node::pool::local_api {

inline constexpr std::string_view guard_refusal = "local API only accepts loopback callers";

// "localhost", "127.0.0.1" or "::1", exactly and case-sensitively, in the
// host part of a Host value: the text between "[" and the next "]" (or the
// end), else the text before the last ":". The port is not looked at.
bool is_local_host(std::string_view text);

// Whether a server may read a header value as text: tabs and visible ASCII
// only.
bool is_header_text(std::string_view value);

// Whether a request with these first "host" and "origin" header values
// (none: absent) passes: a Host that is text and local, and an Origin that is
// absent, not text (ignored, as a browser never sends one), or "http://" or
// "https://" followed by a local name.
bool admits_loopback_caller(std::optional<std::string_view> host,
                            std::optional<std::string_view> origin);

}  // namespace velnor::node::pool::local_api
