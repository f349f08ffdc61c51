/*
 * Renders a NodeError as text in two styles, each by visiting the variant it holds. fmt_node_error
 * gives a readable sentence with the text inserted as it is, while diagnostic gives the variant
 * name with its text quoted and escaped. The gRPC case carries a status record in place of a plain
 * text, so it has a helper of its own for each style.
 */
#include "config/node_error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::config {

namespace {

// Merges the lambdas into one callable by inheriting from them and exposing every call operator,
// so overload resolution picks the lambda for the alternative held. std::visit needs a match for
// each alternative, so a new error kind without a lambda here fails to compile.
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

std::string display_status(const RpcStatus& s) {
    return fmt::format("status: {}, message: {}, details: {}, metadata: {}", s.code, s.message,
                       s.details, s.metadata);
}

std::string diagnostic_status(const RpcStatus& s) {
    // Doubled braces print as single ones. The code stays unquoted, while the three other fields
    // are escaped, so a line break in a message shows as \n.
    return fmt::format("Status {{ code: {}, message: {}, details: {}, metadata: {} }}", s.code,
                       text::debug_quote(s.message), text::debug_quote(s.details),
                       text::debug_quote(s.metadata));
}

std::string quoted_in(std::string_view variant, const std::string& text) {
    // For example, the variant Config with the text say "hi" gives Config("say \"hi\"").
    return fmt::format("{}({})", variant, text::debug_quote(text));
}

}  // namespace

std::string fmt_node_error(const NodeError& error) {
    return std::visit(
        Overload{
            [](const NodeError::Config& e) { return fmt::format("Config error: {}", e.text); },
            [](const NodeError::Inference& e) {
                return fmt::format("Inference error: {}", e.text);
            },
            [](const NodeError::Coordinator& e) {
                return fmt::format("Coordinator error: {}", e.text);
            },
            [](const NodeError::Grpc& e) {
                return fmt::format("gRPC error: {}", display_status(e.status));
            },
            [](const NodeError::Transport& e) {
                return fmt::format("Transport error: {}", e.text);
            },
            [](const NodeError::NodeNotFound& e) {
                return fmt::format("Node not found: {}", e.text);
            },
            [](const NodeError::TaskNotFound& e) {
                return fmt::format("Task not found: {}", e.text);
            },
        },
        error.value);
}

std::string diagnostic(const NodeError& error) {
    return std::visit(
        Overload{
            [](const NodeError::Config& e) { return quoted_in("Config", e.text); },
            [](const NodeError::Inference& e) { return quoted_in("Inference", e.text); },
            [](const NodeError::Coordinator& e) { return quoted_in("Coordinator", e.text); },
            [](const NodeError::Grpc& e) {
                return fmt::format("Grpc({})", diagnostic_status(e.status));
            },
            [](const NodeError::Transport& e) { return quoted_in("Transport", e.text); },
            [](const NodeError::NodeNotFound& e) { return quoted_in("NodeNotFound", e.text); },
            [](const NodeError::TaskNotFound& e) { return quoted_in("TaskNotFound", e.text); },
        },
        error.value);
}

}  // namespace velnor::config
