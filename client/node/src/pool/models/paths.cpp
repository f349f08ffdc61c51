/*
 * Builds store paths out of ids and file names, each checked as a plain name first, and decides
 * containment by walking path components. The work is purely lexical: the disk is not consulted,
 * so symlinks are not resolved.
 */
#include "pool/models/paths.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace velnor::node::pool::models {

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // The length 4 is given because the set holds a NUL, where a plain C string would end.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_inside(const fs::path& folder, const fs::path& path) {
    const fs::path f = folder.lexically_normal();
    const fs::path p = path.lexically_normal();
    auto fi = f.begin();
    auto pi = p.begin();
    for (; fi != f.end(); ++fi, ++pi) {
        // A trailing separator leaves an empty last component: it matches.
        if (fi->empty() && std::next(fi) == f.end())
            break;
        if (pi == p.end() || *fi != *pi)
            return false;
    }
    // Something non-empty must follow the folder's own components, so "/m" and "/m/" are not
    // inside "/m", but "/m/a" is.
    bool any = false;
    for (; pi != p.end(); ++pi) {
        // Normal form keeps ".." only at the front of a relative path: "../../x" matches the
        // folder ".." once, then climbs out here.
        if (*pi == "..")
            return false;
        if (!pi->empty())
            any = true;
    }
    return any;
}

std::string path_text(const fs::path& path) {
    return text::utf8_lossy(path.native());
}

std::optional<fs::path> model_folder(const fs::path& root, const protocol::ModelSpec& model) {
    if (!is_plain_name(model.id))
        return std::nullopt;
    return root / model.id;
}

std::optional<fs::path> own_file_path(const fs::path& root, const protocol::ModelSpec& model,
                                      const protocol::ModelFile& file) {
    if (!is_plain_name(model.id) || !is_plain_name(file.name))
        return std::nullopt;
    return root / model.id / file.name;
}

}  // namespace velnor::node::pool::models
