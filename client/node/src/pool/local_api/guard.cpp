/*
 * Decides from the Host and Origin values whether a request may go on, by cutting each down to its
 * host name and comparing that with three loopback names.
 */
#include "pool/local_api/guard.hpp"

namespace velnor::node::pool::local_api {

namespace {

std::string_view host_part(std::string_view text) {
    if (text.starts_with('[')) {
        const std::string_view inside = text.substr(1);
        // "[::1]:8080" gives "::1". Without a closing bracket, find returns npos and the rest of
        // the text is taken.
        return inside.substr(0, inside.find(']'));
    }
    const std::size_t colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(0, colon);
}

bool is_local_origin(std::string_view origin) {
    for (const std::string_view scheme :
         {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.starts_with(scheme))
            return is_local_host(origin.substr(scheme.size()));
    }
    return false;
}

}  // namespace

bool is_header_text(std::string_view value) {
    for (const char c : value) {
        // The cast puts bytes from 128 up above 126, whether char is signed or not.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126))
            return false;
    }
    return true;
}

bool is_local_host(std::string_view text) {
    const std::string_view host = host_part(text);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool admits_loopback_caller(std::optional<std::string_view> host,
                            std::optional<std::string_view> origin) {
    if (!host || !is_header_text(*host) || !is_local_host(*host))
        return false;
    if (!origin || !is_header_text(*origin))
        return true;
    return is_local_origin(*origin);
}

}  // namespace velnor::node::pool::local_api
