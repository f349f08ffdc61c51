// Restart into a new build: after pool mode has shut down, either puts the
// new executable in place of the running one for an outside supervisor to
// start again (VELNOR_SUPERVISED=1), or starts the new executable itself,
// detached from this process, with this process's own arguments and
// VELNOR_RESTARTED=1. The old process then ends as usual.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool {

// What the restart takes from the process; read at start-up.
struct RestartEnvironment {
    bool supervised = false;  // VELNOR_SUPERVISED is exactly "1"
    // The program's own arguments after its name ("pool" and its options).
    std::vector<std::string> arguments;
    // The running executable; none when the system cannot tell.
    std::optional<std::filesystem::path> running_exe;
};

// VELNOR_SUPERVISED's rule: only the one character "1" counts.
bool is_supervised(const std::optional<std::string>& value);

// Supervised: swap_executable. Otherwise the new executable starts in a
// session of its own (it must outlive this process, which no engine may),
// standard input from the null device, both outputs appended to `log`
// (the null device when it cannot be opened).
Status<platform::IoError> restart_into(const std::filesystem::path& new_exe,
                                       const std::optional<std::filesystem::path>& log,
                                       const RestartEnvironment& env);

// `running` moves aside to the same name with the extension "exe.old"
// (replacing an older one) and a copy of `new_exe` takes its place; when
// the copy fails the old one is moved back.
Status<platform::IoError> swap_executable(const std::filesystem::path& running,
                                          const std::filesystem::path& new_exe);

}  // namespace velnor::node::pool
