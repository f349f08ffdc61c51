// Stand-in for nvidia-smi: answers the two queries the node's probe makes.
//
//   FAKE_SMI_MEMORY   output of "--query-gpu=memory.total" (default "8192")
//   FAKE_SMI_NAME     output of "--query-gpu=name" (default "NVIDIA GeForce RTX 4070")
//   FAKE_SMI_EXIT     exit status (default 0)
//   FAKE_SMI_SLEEP_MS wait this long first (a wedged driver)
#include <cstdio>
#include <string>

#include "standin.hpp"

int main(int argc, char** argv) {
    const auto s = standin::Settings::load();
    standin::record(s, argc, argv);
    if (auto ms = s.number("FAKE_SMI_SLEEP_MS")) {
        standin::sleep_ms(*ms);
    }
    std::string out;
    if (standin::has_arg(argc, argv, "--query-gpu=memory.total")) {
        out = s.text("FAKE_SMI_MEMORY", "8192") + "\n";
    } else if (standin::has_arg(argc, argv, "--query-gpu=name")) {
        out = s.text("FAKE_SMI_NAME", "NVIDIA GeForce RTX 4070") + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return static_cast<int>(s.number("FAKE_SMI_EXIT").value_or(0));
}
