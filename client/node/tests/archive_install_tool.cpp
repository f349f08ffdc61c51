// Installs one release archive into a packaged install's versions folder, as
// the update loop does, in a process of its own, so that a test can kill it
// part-way:
//
//   archive_install_tool ROOT VERSION ARCHIVE
//
// Prints the final folder, or the error on standard error with status 1.
#include <cstdio>
#include <string>

#include "pool/updates/archive_install.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: archive_install_tool ROOT VERSION ARCHIVE\n", stderr);
        return 2;
    }
    auto installed = velnor::node::pool::install_update_archive(argv[1], argv[2], argv[3]);
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    std::printf("%s\n", installed->c_str());
    return 0;
}
