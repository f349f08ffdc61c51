/*
 * Chooses interpreter and script paths by testing candidates in a fixed order and returning the
 * first that exists. The process environment is captured once in a ScriptPlaces, while the file
 * system is looked at on each call, so a script installed later is found but a later change of
 * PATH is not noticed. Only the training script lookup can report failure; the others fall back to
 * an untested name.
 */
#include "coordinator/python_lookup.hpp"

#include <array>

#include "base/platform.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "runtime/process.hpp"

namespace velnor::node::coordinator {

namespace fs = std::filesystem;

namespace {

// Anything the file system can report attributes for, links followed; any
// failure counts as missing.
bool exists_at(const ScriptPlaces& places, const fs::path& candidate) {
    // Only the tested path is joined, never the returned one. With the working folder /srv/node,
    // "../.venv/bin/python3" is tested as /srv/node/../.venv/bin/python3; an absolute candidate is
    // tested as it is.
    const fs::path p = candidate.is_relative() && !places.working_dir.empty()
                           ? places.working_dir / candidate
                           : candidate;
    return static_cast<bool>(platform::file_metadata(p));
}

}  // namespace

// Leaves working_dir empty, so relative candidates are tested against the process's current folder
// unless the caller sets one.
ScriptPlaces read_script_places() {
    ScriptPlaces places;
    places.virtual_env = platform::env_text("VIRTUAL_ENV");
    places.program_path = sysinfo::current_exe();
    places.path_var = platform::env_text("PATH");
    return places;
}

std::string find_training_python(const ScriptPlaces& places) {
    static constexpr std::array<std::string_view, 5> kCandidates = {
        ".venv/bin/python3", "../.venv/bin/python3", "../../.venv/bin/python3",
        "/app/.venv/bin/python3", "python3"};
    for (std::string_view c : kCandidates) {
        if (exists_at(places, fs::path(c)))
            return std::string(c);
    }
    // Consulted only after the fixed candidates, so a .venv in or above the working folder wins
    // over an activated environment.
    if (places.virtual_env) {
        // Plain concatenation: a value ending in a slash gives a doubled one.
        std::string in_env = *places.virtual_env + "/bin/python3";
        if (exists_at(places, fs::path(in_env)))
            return in_env;
    }
    return "python3";
}

Result<std::string, std::string> find_training_script(const ScriptPlaces& places) {
    static constexpr std::array<std::string_view, 4> kCandidates = {
        "training/train_layer_lora.py", "../training/train_layer_lora.py",
        "../../training/train_layer_lora.py", "/app/training/train_layer_lora.py"};
    for (std::string_view c : kCandidates) {
        if (exists_at(places, fs::path(c)))
            return std::string(c);
    }
    // Last resort, independent of the working folder: for a program at /opt/node/bin/app this
    // tests /opt/node/bin/training/train_layer_lora.py. A program path without a folder part is
    // skipped.
    if (places.program_path && places.program_path->has_parent_path()) {
        const fs::path beside =
            places.program_path->parent_path() / "training" / "train_layer_lora.py";
        if (exists_at(places, beside))
            return text::utf8_lossy(beside.string());
    }
    return Err(std::string(kTrainingScriptMissing));
}

std::string find_worker_python(const ScriptPlaces& places) {
    if (exists_at(places, fs::path(".venv/bin/python3")))
        return ".venv/bin/python3";
    // The view borrows the text held in `places`, which outlives the call below. An unset PATH
    // stays none and is not turned into an empty one.
    const std::optional<std::string_view> path_var =
        places.path_var ? std::optional<std::string_view>(*places.path_var) : std::nullopt;
    if (auto found = runtime::find_program("python3", path_var))
        return text::utf8_lossy(found->string());
    return "python3";
}

std::string find_worker_script(const ScriptPlaces& places, std::string_view script) {
    // The empty prefix comes first, so the working folder wins. For "a/b.py" the order is a/b.py,
    // ../a/b.py, ../../a/b.py, /app/a/b.py.
    static constexpr std::array<std::string_view, 4> kPrefixes = {"", "../", "../../", "/app/"};
    for (std::string_view prefix : kPrefixes) {
        std::string candidate = std::string(prefix) + std::string(script);
        if (exists_at(places, fs::path(candidate)))
            return candidate;
    }
    // The caller gets no sign that nothing was found; the name comes back exactly as it was passed
    // in.
    return std::string(script);
}

}  // namespace velnor::node::coordinator
