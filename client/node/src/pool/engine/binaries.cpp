/*
 * Locates the two engine programs and ties each to the digest listed for it in its own folder.
 * resolve_engines picks the folders, find_on_path turns them into one path per program, and pin_of
 * reads the pin list next to that path and hashes the file against it. The digest stays in the
 * returned EngineProgram, so check_engine_pin can repeat the comparison later without reading the
 * list again. Calls share no state, and failures travel back as display text.
 */
#include "pool/engine/binaries.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "protocol/crypto.hpp"

namespace velnor::node::pool::engine {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

std::string file_name_of(std::string_view name) {
    return std::string(name) + std::string(kExeSuffix);
}

// SHA-256 of a file as 64 lower-case hex digits, read in pieces: engine
// builds with their GPU kernels run to hundreds of megabytes.
Result<std::string, platform::IoError> sha256_of_file(const fs::path& path) {
    // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit
    // the descriptor.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file) {
        return Err(platform::io_error_from_errno(errno));
    }
    crypto::Sha256 hasher;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
        hasher.update(std::string_view(buf.data(), n));
        // A short read means the end of the file or an error, and only ferror tells them apart;
        // without it a partly read file would get the digest of its first bytes. A file of exactly
        // 1 MiB takes a second pass that reads 0 bytes, which leaves the hash as it was.
        if (n < buf.size()) {
            if (std::ferror(file.get())) {
                return Err(platform::io_error_from_errno(errno != 0 ? errno : EIO));
            }
            break;
        }
    }
    return crypto::hex_encode(hasher.finish());
}

std::string mismatch_text(std::string_view name) {
    return fmt::format("{} does not match the build this app shipped; reinstall the app", name);
}

// Compares plain text, which works because the computed digest is lower case and find_pin
// lower-cases the listed one. A file that cannot be hashed is an error as well, so it never counts
// as a match.
Status<std::string> compare_with_pin(const fs::path& path, std::string_view name,
                                     std::string_view pin) {
    auto digest = sha256_of_file(path);
    if (!digest) {
        return Err(fmt::format("{}: {}", name, platform::display(digest.error())));
    }
    if (*digest != pin) {
        LOG_WARN(kLogTarget, "Engine does not match its pin; refusing to run it",
                 log::kv("engine", std::string(name)));
        return Err(mismatch_text(name));
    }
    return Ok{};
}

// The pin of a program found at `path`: its digest, or none when it may run
// unpinned (no readable pin list beside engines that were not shipped).
Result<std::optional<std::string>, std::string> pin_of(const fs::path& path, bool shipped) {
    const std::string name = path.filename().string();
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto sums = platform::read_file(folder / kPinFile);
    // A list that is not valid UTF-8 is treated like one that cannot be read.
    if (!sums || !text::is_valid_utf8(*sums)) {
        if (shipped) {
            return Err(fmt::format("{} missing beside the engines; reinstall the app", kPinFile));
        }
        return std::optional<std::string>{};
    }
    // Once a list is readable it binds engines that were not shipped too: a program it leaves out
    // is refused, not accepted unpinned.
    auto pin = find_pin(*sums, name);
    if (!pin) {
        return Err(fmt::format("{} has no pin in {}; reinstall the app", name, kPinFile));
    }
    if (auto r = compare_with_pin(path, name, *pin); !r) {
        return Err(std::move(r).error());
    }
    return pin;
}

}  // namespace

std::vector<fs::path> engine_dirs_beside(const fs::path& exe) {
    if (!exe.has_parent_path()) {
        return {};
    }
    const fs::path dir = exe.parent_path();
    // The order is the search order, since find_on_path stops at the first hit. For /opt/app/node
    // it is /opt/app/engines, /opt/app/../Resources/engines, then /opt/app.
    return {dir / "engines", dir / "../Resources/engines", dir};
}

std::vector<fs::path> default_engine_dirs() {
    auto exe = sysinfo::current_exe();
    return exe ? engine_dirs_beside(*exe) : std::vector<fs::path>{};
}

std::optional<fs::path> find_on_path(const std::vector<fs::path>& dirs, bool search_path,
                                     std::span<const std::string_view> names,
                                     const std::optional<std::string>& path_var) {
    for (std::string_view name : names) {
        const std::string file = file_name_of(name);
        for (const fs::path& dir : dirs) {
            if (is_file_at(dir / file)) {
                return dir / file;
            }
        }
        if (!search_path || !path_var) {
            continue;
        }
        std::string_view rest = *path_var;
        for (;;) {
            const std::size_t colon = rest.find(':');
            // On the last entry colon is npos, so substr takes all that is left and the loop ends
            // after checking it. "/a::/b" yields "/a", an empty entry that is skipped, and "/b".
            const std::string_view dir = rest.substr(0, colon);
            // An empty entry would mean the current folder: an engine must
            // never be picked up from wherever the node was started.
            if (!dir.empty() && is_file_at(fs::path(dir) / file)) {
                return fs::path(dir) / file;
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_pin(std::string_view sums, std::string_view name) {
    while (!sums.empty()) {
        const std::size_t nl = sums.find('\n');
        std::string_view line = text::trim(sums.substr(0, nl));
        sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
        const std::size_t blank = line.find_first_of(" \t\v\f\r");
        if (line.empty() || blank == std::string_view::npos) {
            continue;
        }
        // All text after the first blank is the name, so a name with spaces stays whole. The line
        // "AB12 *rpc-server" lists "rpc-server" and gives "ab12"; the digest's length is not
        // checked here, and a malformed one fails the later comparison.
        std::string_view listed = text::trim(line.substr(blank));
        while (!listed.empty() && listed.front() == '*') {
            listed.remove_prefix(1);
        }
        if (listed == name) {
            return text::to_lower_ascii(line.substr(0, blank));
        }
    }
    return std::nullopt;
}

Result<EngineBinaries, std::string> resolve_engines(const std::optional<std::string>& engine_dir,
                                                    const EngineSearch& search) {
    std::vector<fs::path> dirs;
    bool shipped = false;
    // A configured folder replaces the default ones and leaves shipped false, so the search path
    // is still tried after it.
    if (engine_dir) {
        dirs.emplace_back(*engine_dir);
    } else {
        dirs = search.default_dirs;
        for (const fs::path& d : dirs) {
            // One marker in any default folder makes the whole search count as shipped, whichever
            // folder an engine is then found in.
            shipped = shipped || is_file_at(d / kShippedMarker);
        }
    }
    auto llama = find_on_path(dirs, !shipped, kLlamaServerNames, search.path_var);
    if (!llama) {
        return Err(std::string("llama-server not found (set node.pool.engine_dir)"));
    }
    auto rpc = find_on_path(dirs, !shipped, kRpcServerNames, search.path_var);
    if (!rpc) {
        return Err(std::string("ggml-rpc-server not found; build llama.cpp with -DGGML_RPC=ON"));
    }
    EngineBinaries found{{*llama, std::nullopt}, {*rpc, std::nullopt}};
    for (EngineProgram* program : {&found.llama_server, &found.rpc_server}) {
        auto pin = pin_of(program->path, shipped);
        if (!pin) {
            return Err(std::move(pin).error());
        }
        // Two levels: a failed Result has already returned above, while an empty optional inside a
        // good one marks a program accepted without a pin.
        program->pin = std::move(*pin);
    }
    return found;
}

Status<std::string> check_engine_pin(const EngineProgram& program) {
    if (!program.pin) {
        return Ok{};
    }
    return compare_with_pin(program.path, program.path.filename().string(), *program.pin);
}

}  // namespace velnor::node::pool::engine
