// Where coordinator mode finds its Python interpreter and its scripts: fixed
// lists of candidate paths, tested in order on every call (nothing is
// cached). Relative candidates are tested against the working folder and
// returned as the same relative text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::node::coordinator {

// What the lookups read of the process, read once at start-up.
struct ScriptPlaces {
    // The folder relative candidates are tested against; empty: the current
    // folder. Children started with a relative result run in it.
    std::filesystem::path working_dir;
    std::optional<std::string> virtual_env;             // VIRTUAL_ENV
    std::optional<std::filesystem::path> program_path;  // the running node program
    std::optional<std::string> path_var;                // PATH
};

ScriptPlaces read_script_places();

inline constexpr std::string_view kTrainingScriptMissing =
    "Training script not found. Expected: training/train_layer_lora.py";

// The interpreter of the training script; "python3" when no candidate exists.
std::string find_training_python(const ScriptPlaces& places);
// The training script, or kTrainingScriptMissing.
Result<std::string, std::string> find_training_script(const ScriptPlaces& places);
// The interpreter of the layer-serving script: ".venv/bin/python3", then
// python3 from the PATH, else "python3".
std::string find_worker_python(const ScriptPlaces& places);
// `script` (a path relative to the repository root) in the working folder,
// "../", "../../" or "/app/"; `script` itself when none exists.
std::string find_worker_script(const ScriptPlaces& places, std::string_view script);

}  // namespace velnor::node::coordinator
