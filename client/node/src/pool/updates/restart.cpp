/*
 * Puts a new build in charge in one of two ways, chosen by the supervised flag: by exchanging the
 * executable file, or by starting the new program detached. restart_into is the entry point and
 * uses swap_executable for the first way. It returns once the swap or the start is done; ending
 * the old process is left to the caller.
 */
#include "pool/updates/restart.hpp"

#include <system_error>

#include "base/platform_process.hpp"
#include "runtime/process.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

bool is_supervised(const std::optional<std::string>& value) {
    return value && *value == "1";
}

Status<platform::IoError> swap_executable(const fs::path& running, const fs::path& new_exe) {
    fs::path old = running;
    old.replace_extension("exe.old");
    std::error_code ec;
    fs::remove(old, ec);
    // An error from the removal does not count, because this rename overwrites ec. velnor-node
    // moves to velnor-node.exe.old; if that fails, the running file is still in its place.
    fs::rename(running, old, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    fs::copy_file(new_exe, running, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        // Moving back uses its own error code, so ec still holds the copy's error for the caller.
        std::error_code ignored;
        fs::rename(old, running, ignored);
        return Err(platform::io_error_from_code(ec));
    }
    return Ok{};
}

Status<platform::IoError> restart_into(const fs::path& new_exe, const std::optional<fs::path>& log,
                                       const RestartEnvironment& env) {
    if (env.supervised) {
        if (!env.running_exe)
            return Err(platform::io_error(platform::IoErrorKind::NotFound,
                                          "the running executable's path is unknown"));
        return swap_executable(*env.running_exe, new_exe);
    }
    runtime::ProcessOptions options;
    options.program = new_exe;
    options.args = env.arguments;
    options.env = {{"VELNOR_RESTARTED", "1"}};
    options.stdin_from = runtime::NullDevice{};
    options.stdout_to = runtime::NullDevice{};
    options.stderr_to = runtime::NullDevice{};
    // A log that cannot be opened (no logs folder) does not stop the
    // restart: the output is dropped instead.
    if (log && platform::open_for_append(*log)) {
        options.stdout_to = runtime::AppendFile{*log};
        options.stderr_to = runtime::SameAsStdout{};
    }
    auto started = runtime::spawn_detached(std::move(options));
    if (!started)
        return Err(std::move(started).error());
    return Ok{};
}

}  // namespace velnor::node::pool
