/*
 * Turns an AppError into the text that follows "Error: ", quoting plain texts here and leaving the
 * other two kinds to their own modules' diagnostic functions.
 */
#include "app_error.hpp"

#include "base/text.hpp"

namespace velnor::node {

std::string diagnostic(const AppError& error) {
    // One overload for each alternative of the variant; std::visit does not compile if an
    // alternative matches none.
    struct Visitor {
        std::string operator()(const std::string& t) const { return text::debug_quote(t); }
        std::string operator()(const config::NodeError& e) const { return config::diagnostic(e); }
        std::string operator()(const platform::IoError& e) const { return platform::diagnostic(e); }
    };
    return std::visit(Visitor{}, error.value);
}

}  // namespace velnor::node
