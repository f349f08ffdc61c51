// Files of the update tests: an install's marks, version folders and
// release files are written and read back as plain bytes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform.hpp"

namespace velnor::testing {

// Writes `bytes` to `p`, making its folder first.
inline void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The file's bytes, or "<missing>" when it cannot be read.
inline std::string read(const std::filesystem::path& p) {
    auto text = velnor::platform::read_file(p);
    return text ? *text : std::string("<missing>");
}

// The names in a folder, sorted.
inline std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velnor::testing
