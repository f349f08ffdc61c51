// The tensor hash: the 64-bit FNV-1a value of a tensor's bytes, under which
// the engine's RPC protocol names a tensor. Its text form, the hash name, is
// exactly 16 lower-case hexadecimal digits with leading zeros; it names the
// tensor in the shard index, the RPC tensor index, the engine's cache folder,
// the share folder and log fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velnor::node::pool::seed
