// The error of the configuration loader and of coordinator mode.
#pragma once

#include <string>
#include <variant>

namespace velnor::config {

// The parts of an RPC status that the `Grpc` variant shows.
struct RpcStatus {
    std::string code;  // the status code's name, such as "Unavailable"
    std::string message;
    std::string details;
    std::string metadata;

    bool operator==(const RpcStatus&) const = default;
};

struct NodeError {
    struct Config {
        std::string text;
    };
    struct Inference {
        std::string text;
    };
    struct Coordinator {
        std::string text;
    };
    struct Grpc {
        RpcStatus status;
    };
    struct Transport {
        std::string text;
    };
    struct NodeNotFound {
        std::string text;
    };
    struct TaskNotFound {
        std::string text;
    };

    using Value =
        std::variant<Config, Inference, Coordinator, Grpc, Transport, NodeNotFound, TaskNotFound>;
    Value value;

    // The loader's only error: `NodeError::config("Failed to read ...")`.
    static NodeError config(std::string text) { return NodeError{Config{std::move(text)}}; }
};

// The display: "Config error: {}", "gRPC error: status: {}, message: {}, ..."
std::string fmt_node_error(const NodeError& error);

// The form the program's entry prints after "Error: ": the variant name and
// the held value in parentheses, texts quoted with backslash escapes:
// Config("Failed to parse config: ...").
std::string diagnostic(const NodeError& error);

}  // namespace velnor::config
