/*
 * Checks the two text forms of a NodeError: a display text for messages and a diagnostic form that
 * names the variant and quotes its strings. A table pairs each error with both expected texts,
 * which are compared in full, so a change in punctuation also fails. A second test checks that the
 * error keeps its variant inside a Result.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result.hpp"
#include "config/node_error.hpp"

namespace velnor::config {
namespace {

struct ErrorForms {
    NodeError error;
    const char* display;
    const char* diagnostic;
};

// In the gRPC row the empty details leave nothing before the comma in the display text but appear
// as a pair of quotes in the diagnostic one. The status code is unquoted in both.
TEST(NodeError, DisplayAndDiagnosticOfEveryVariant) {
    const ErrorForms cases[] = {
        {NodeError::config("Failed to parse config: bad"),
         "Config error: Failed to parse config: bad", "Config(\"Failed to parse config: bad\")"},
        {NodeError{NodeError::Inference{"oom"}}, "Inference error: oom", "Inference(\"oom\")"},
        {NodeError{NodeError::Coordinator{"gone"}}, "Coordinator error: gone",
         "Coordinator(\"gone\")"},
        {NodeError{NodeError::Grpc{RpcStatus{"Unavailable", "down", "", "{}"}}},
         "gRPC error: status: Unavailable, message: down, details: , metadata: {}",
         "Grpc(Status { code: Unavailable, message: \"down\", details: \"\", metadata: \"{}\" })"},
        {NodeError{NodeError::Transport{"reset"}}, "Transport error: reset",
         "Transport(\"reset\")"},
        {NodeError{NodeError::NodeNotFound{"n1"}}, "Node not found: n1", "NodeNotFound(\"n1\")"},
        {NodeError{NodeError::TaskNotFound{"t9"}}, "Task not found: t9", "TaskNotFound(\"t9\")"},
        // The diagnostic form keeps a multi-line text on one line.
        {NodeError::config("line \"one\"\nC:\\two\t"), "Config error: line \"one\"\nC:\\two\t",
         "Config(\"line \\\"one\\\"\\nC:\\\\two\\t\")"},
    };
    for (const ErrorForms& tc : cases) {
        SCOPED_TRACE(tc.display);
        EXPECT_EQ(fmt_node_error(tc.error), tc.display);
        EXPECT_EQ(diagnostic(tc.error), tc.diagnostic);
    }
}

TEST(NodeError, TravelsInAResult) {
    // The return type is spelled out because Err(...) must convert to a Result; a deduced type
    // would be that of the Err wrapper.
    auto fail = []() -> Result<int, NodeError> { return Err(NodeError::config("x")); };
    auto r = fail();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<NodeError::Config>(r.error().value));
}

}  // namespace
}  // namespace velnor::config
