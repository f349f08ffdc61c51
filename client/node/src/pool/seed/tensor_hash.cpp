/*
 * Turns tensor hashes into their fixed-width text and back, and computes one over a byte range of
 * an open file. The range is fed piece by piece into one running FNV-1a state, so the buffer's
 * size does not change the result.
 */
#include "pool/seed/tensor_hash.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace velnor::node::pool::seed {

std::string tensor_hash_name(std::uint64_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, low four bits first: 0xff sets positions 15 and 14 and leaves the
    // zeros before them.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
        hash >>= 4;
    }
    return out;
}

std::optional<std::uint64_t> parse_tensor_hash(std::string_view text) {
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = text::hex_value(c);
        if (digit < 0)
            return std::nullopt;
        // "1f" gives 1, then 1 * 16 + 15 = 31; sixteen digits fill the value exactly.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

Result<std::uint64_t, platform::IoError> hash_file_range(const platform::OwnedFd& file,
                                                         std::uint64_t offset, std::uint64_t len,
                                                         std::span<char> buffer,
                                                         const std::atomic<bool>* stop) {
    Fnv1a64 hash;
    std::uint64_t done = 0;
    while (done < len) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return Err(platform::io_error(platform::IoErrorKind::Interrupted, "stopped"));
        // The last part is cut to what remains: 10 bytes through a buffer of 4 are read as 4, 4
        // and 2. An empty buffer would never advance `done`.
        const std::span<char> part = buffer.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len - done)));
        if (auto read = platform::read_exact_at(file, offset + done, part); !read)
            return Err(std::move(read).error());
        hash.update(std::string_view(part.data(), part.size()));
        done += part.size();
    }
    return hash.value();
}

}  // namespace velnor::node::pool::seed
