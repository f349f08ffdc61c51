// What an HTTP answer says as text: the standard reason phrase of its
// status, and its body read in the character set its content type names.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velnor::net {

// "Not Found" for 404 and the like; "<unknown status code>" for a code
// without a standard phrase. The phrase a server wrote is never used.
std::string_view http_reason_phrase(unsigned status);

// The value of the "charset" parameter of a content type, unquoted
// ("text/plain; charset=\"latin1\"" gives "latin1"); empty when there is
// none or the header does not read as a media type with parameters.
std::string content_type_charset(std::string_view content_type);

// The body as UTF-8 text: in the character set of the content type's
// "charset" (UTF-8 when there is none, or it names a set not read here),
// except that a byte order mark at the start decides and is dropped;
// undecodable bytes become U+FFFD (see base/charset.hpp).
std::string http_body_text(const HttpResponse& response);

}  // namespace velnor::net
