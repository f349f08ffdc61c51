// The tensor hash: the 64-bit FNV-1a value of a tensor's bytes, under which
// the engine's RPC protocol names a tensor. Its text form, the hash name, is
// exactly 16 lower-case hexadecimal digits with leading zeros; it names the
// tensor in the shard index, the RPC tensor index, the engine's cache folder,
// the share folder and log fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool::seed {

inline constexpr std::string_view kSeedLogTarget = "velnor_node::pool::seed";

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Incremental FNV-1a 64: xor each byte into the low bits, then multiply by
// the prime modulo 2^64.
class Fnv1a64 {
  public:
    void update(std::string_view bytes) noexcept {
        std::uint64_t h = state_;
        for (const char c : bytes) {
            h ^= static_cast<unsigned char>(c);
            h *= kFnvPrime;
        }
        state_ = h;
    }
    std::uint64_t value() const noexcept { return state_; }

  private:
    std::uint64_t state_ = kFnvOffsetBasis;
};

inline std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    Fnv1a64 h;
    h.update(bytes);
    return h.value();
}

// "00000000000000ff": 16 lower-case hexadecimal digits.
std::string tensor_hash_name(std::uint64_t hash);

// One to sixteen hexadecimal digits of either case, nothing else; none
// otherwise.
std::optional<std::uint64_t> parse_tensor_hash(std::string_view text);

// The tensor hash of bytes [offset, offset + len) of the open file, read
// through `buffer`. UnexpectedEof when the file ends first; Interrupted
// "stopped" once `stop` is raised (looked at before every read, so a hash of
// many gigabytes ends within one buffer). Blocking.
Result<std::uint64_t, platform::IoError> hash_file_range(const platform::OwnedFd& file,
                                                         std::uint64_t offset, std::uint64_t len,
                                                         std::span<char> buffer,
                                                         const std::atomic<bool>* stop = nullptr);

}  // namespace velnor::node::pool::seed
