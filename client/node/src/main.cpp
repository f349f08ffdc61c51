// velnor-node: lends this computer's GPU memory to the pool.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

// Builds the runtime, checks that every argument is valid UTF-8, and then runs the node's async
// entry on that runtime. A failure at any of these stages is printed to stderr and gives exit code
// 1.
int main(int argc, char** argv) {
    using namespace velnor;

    auto rt = runtime::Runtime::build();
    if (!rt) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", rt.error());
        return 1;
    }

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    Status<node::AppError> result = Ok{};
    // The loop does not stop at a bad argument, so with two of them the later one is reported.
    for (const std::string& a : args) {
        if (!text::is_valid_utf8(a)) {
            result = Err(node::AppError(fmt::format(
                "command-line argument {} is not valid Unicode text", text::debug_quote(a))));
        }
    }
    if (result)
        result = rt->run_main(node::async_main(std::move(args)));

    if (!result) {
        fmt::print(stderr, "Error: {}\n", node::diagnostic(result.error()));
        return 1;
    }
    return 0;
}
