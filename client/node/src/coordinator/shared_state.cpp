/*
 * Two stateless helpers turn the hardware text into the GPU flag and the home folder into the
 * model folder text, without touching the disk.
 */
#include "coordinator/shared_state.hpp"

#include <array>

#include "base/text.hpp"

namespace velnor::node::coordinator {

bool hardware_has_gpu(std::string_view hardware_info) {
    static constexpr std::array<std::string_view, 8> kGpuWords = {"Metal", "NVIDIA", "RTX", "GTX",
                                                                  "M1",    "M2",     "M3",  "M4"};
    for (std::string_view word : kGpuWords) {
        if (hardware_info.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string model_folder_text(const std::optional<std::filesystem::path>& home) {
    // An empty base adds no leading separator, so the joined path stays relative.
    const std::filesystem::path base = home.value_or(std::filesystem::path());
    return text::utf8_lossy((base / ".velnor" / std::string(kModelName)).string());
}

}  // namespace velnor::node::coordinator
