// Paths of the model store and the rules that keep them inside it.
//
// A model id names a folder in the models folder and a file name a file in
// that folder. The catalog check already refuses ids and names that could
// reach elsewhere, but models also arrive from the hub and from files on
// disk, so the store checks again before it builds a path from them: a name
// must be one plain path component. Whether a path lies inside a folder is
// decided on path components, never on text prefixes ("models-old" is not
// inside "models", "models/a/../../x" is not inside "models").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/catalog.hpp"

namespace velnor::node::pool::models {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velnor_node::pool::models";

// One plain component: not empty, not "." or "..", no separator of any
// platform ('/', '\\'), no ':' (drive letters and Windows streams), no NUL.
bool is_plain_name(std::string_view name);

// `path` lies strictly inside `folder`, compared component by component
// after both are made lexically normal; a ".." that climbs out never counts.
bool is_inside(const fs::path& folder, const fs::path& path);

// The path as text: UTF-8, with U+FFFD for bytes that are not. This is the
// verification cache's key for a file.
std::string path_text(const fs::path& path);

// The model's folder in the models folder; none when its id is not a plain name.
std::optional<fs::path> model_folder(const fs::path& root, const protocol::ModelSpec& model);

// The file's own path in its model's folder; none when the id or the name is
// not a plain name.
std::optional<fs::path> own_file_path(const fs::path& root, const protocol::ModelSpec& model,
                                      const protocol::ModelFile& file);

}  // namespace velnor::node::pool::models
