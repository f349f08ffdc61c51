// The catalog compiled into the node. The text is a template: the hosts of the
// file sources and the files' digests are settings of the build
// (cmake/BuildSettings.cmake) and are filled in when the text is read.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "protocol/catalog.hpp"

namespace velnor::protocol {

namespace {

// Stands in the text in the order of the models' ranks, lowest first; the
// reader sorts. Each file lists the operator's mirror, the same bucket at its
// object-storage address, then an upstream source.
constexpr std::string_view catalog_template =
    R"toml(# Models this node serves, best first after sorting by rank.
#
# Sizes are exact byte counts of the published files; the digests are
# SHA-256 of those files. A download is kept only when both match.

# Qwen3.6 35B-A3B, 8-bit. A mixture-of-experts model small enough for two
# ordinary GPUs.
[[model]]
id = "qwen3.6-35b-a3b-q8"
name = "Qwen3.6 35B-A3B (Q8_0)"
rank = 30
license = "Apache-2.0"
params_total_b = 35.0
params_active_b = 3.0
context = 32768
parallel = 2
overhead_pct = 15

[[model.files]]
name = "qwen3.6-35b-a3b-q8_0.gguf"
bytes = 37802149152
sha256 = "{sha_q8}"
urls = [
  "{mirror}/models/qwen3.6-35b-a3b-q8_0.gguf",
  "{storage}/models/qwen3.6-35b-a3b-q8_0.gguf",
  # The registry names its blobs by digest.
  "{registry}/v2/library/qwen3.6/blobs/sha256:{sha_q8}",
]

# Qwen3.6 35B-A3B, 6-bit: the same model for pools with less memory.
[[model]]
id = "qwen3.6-35b-a3b-q6"
name = "Qwen3.6 35B-A3B (Q6_K)"
rank = 25
license = "Apache-2.0"
params_total_b = 35.0
params_active_b = 3.0
context = 32768
parallel = 2
overhead_pct = 15

[[model.files]]
name = "qwen3.6-35b-a3b-ud-q6_k.gguf"
bytes = 29308320736
sha256 = "{sha_q6}"
urls = [
  "{mirror}/models/qwen3.6-35b-a3b-ud-q6_k.gguf",
  "{storage}/models/qwen3.6-35b-a3b-ud-q6_k.gguf",
  "{hub}/qwen-community/Qwen3.6-35B-A3B-GGUF/resolve/main/qwen3.6-35b-a3b-ud-q6_k.gguf",
]

# Qwen3.8-Flash-Next 125B-A6B, a split GGUF of four parts.
#
# The fourth part is the per-layer token-embedding table. The head leaves it
# mapped from the file and reads only the rows a token touches
# (head_mapped_bytes); head_bytes is the input layer plus 2 GiB of page cache
# for that table.
[[model]]
id = "qwen3.8-flash-next-iq3xxs"
name = "Qwen3.8-Flash-Next 125B-A6B (UD-IQ3_XXS)"
rank = 40
license = "Qwen-Community-1.0"
params_total_b = 125.0
params_active_b = 6.0
context = 32768
parallel = 2
overhead_pct = 10
head_bytes = 2668955648
head_mapped_bytes = 28800138240

[[model.files]]
name = "qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf"
bytes = 10946618
sha256 = "{sha_flash_1}"
urls = [
  "{mirror}/models/qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf",
  "{storage}/models/qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf",
  "{hub}/qwen-community/Qwen3.8-Flash-Next-GGUF/resolve/main/qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf",
]

[[model.files]]
name = "qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf"
bytes = 49946027488
sha256 = "{sha_flash_2}"
urls = [
  "{mirror}/models/qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf",
  "{storage}/models/qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf",
  "{hub}/qwen-community/Qwen3.8-Flash-Next-GGUF/resolve/main/qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf",
]

[[model.files]]
name = "qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf"
bytes = 4869325888
sha256 = "{sha_flash_3}"
urls = [
  "{mirror}/models/qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf",
  "{storage}/models/qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf",
  "{hub}/qwen-community/Qwen3.8-Flash-Next-GGUF/resolve/main/qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf",
]

[[model.files]]
name = "qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf"
bytes = 28800138432
sha256 = "{sha_flash_4}"
urls = [
  "{mirror}/models/qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf",
  "{storage}/models/qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf",
  "{hub}/qwen-community/Qwen3.8-Flash-Next-GGUF/resolve/main/qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf",
]
)toml";

}  // namespace

std::string builtin_catalog_text() {
    const auto digests = build::builtin_model_sha256();
    return fmt::format(fmt::runtime(catalog_template), fmt::arg("mirror", build::model_mirror()),
                       fmt::arg("storage", build::model_storage()),
                       fmt::arg("hub", build::model_hub()),
                       fmt::arg("registry", build::model_registry()),
                       fmt::arg("sha_flash_1", digests[0]), fmt::arg("sha_flash_2", digests[1]),
                       fmt::arg("sha_flash_3", digests[2]), fmt::arg("sha_flash_4", digests[3]),
                       fmt::arg("sha_q8", digests[4]), fmt::arg("sha_q6", digests[5]));
}

std::vector<ModelSpec> builtin_catalog() {
    auto catalog = parse_catalog(builtin_catalog_text());
    if (!catalog) {
        // The text and the build's settings are checked when the program is
        // built; reaching this is a defect of the build, not of the input.
        std::fprintf(stderr, "built-in catalog.toml is valid: %s\n",
                     fmt_catalog_error(catalog.error()).c_str());
        std::abort();
    }
    return std::move(catalog).value();
}

}  // namespace velnor::protocol
