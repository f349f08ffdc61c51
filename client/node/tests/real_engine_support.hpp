// Where the tests find the real llama.cpp engines that scripts/real-engine
// builds: the folder named by VELNOR_REAL_ENGINE_DIR, else
// ~/.cache/velnor/real-engine. A test that needs them skips with
// "real engines not built: run scripts/real-engine" when they are absent:
//
//   void SetUp() override {
//       VELNOR_REAL_ENGINES_OR_SKIP(real_);  // real_: std::optional<RealEngines>
//   }
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace velnor::testing {

inline constexpr std::string_view kRealEnginesMissing =
    "real engines not built: run scripts/real-engine";

struct RealEngines {
    std::filesystem::path dir;           // the cache folder
    std::filesystem::path engines;       // engine folder of wrappers that show one made-up GPU
    std::filesystem::path llama_server;  // the real programs, without the wrappers
    std::filesystem::path rpc_server;
    std::filesystem::path tiny_model;  // tiny.gguf: 3 MB, all layers small
    std::filesystem::path seed_model;  // seed.gguf: its token_embd is big enough to be cached
};

// The folder the build script writes to.
inline std::filesystem::path real_engine_dir() {
    if (const char* set = std::getenv("VELNOR_REAL_ENGINE_DIR"); set != nullptr && *set != '\0') {
        return set;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".cache" / "velnor" / "real-engine";
}

// The built engines and models, or nothing when any of them is missing.
inline std::optional<RealEngines> find_real_engines() {
    const std::filesystem::path dir = real_engine_dir();
    RealEngines found{dir,
                      dir / "nogpu",
                      dir / "bin" / "llama-server",
                      dir / "bin" / "rpc-server",
                      dir / "models" / "tiny.gguf",
                      dir / "models" / "seed.gguf"};
    for (const auto& p : {found.engines / "llama-server", found.engines / "rpc-server",
                          found.engines / "SHA256SUMS", found.llama_server, found.rpc_server,
                          found.tiny_model, found.seed_model}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) {
            return std::nullopt;
        }
    }
    return found;
}

}  // namespace velnor::testing

// Fills `var` (a std::optional<RealEngines>) or skips the test. Works in a
// test body and in a fixture's SetUp.
#define VELNOR_REAL_ENGINES_OR_SKIP(var)                            \
    do {                                                            \
        var = ::velnor::testing::find_real_engines();               \
        if (!var) {                                                 \
            GTEST_SKIP() << ::velnor::testing::kRealEnginesMissing; \
        }                                                           \
    } while (false)
