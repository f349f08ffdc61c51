// Shard indexes arrive from a model mirror. Whatever the bytes, reading must
// not crash; an index that reads has only fetchable ranges and survives its
// own written form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pool/seed/shard_index.hpp"

using namespace velnor::node::pool::seed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto index = read_shard_index(text);
    if (!index)
        return 0;
    for (const ShardEntry& e : index->tensors) {
        std::uint64_t end = 0;
        if (e.n == 0 || __builtin_add_overflow(e.o, e.n, &end) || end > index->bytes)
            __builtin_trap();
    }
    auto again = read_shard_index(write_shard_index(*index));
    if (!again || !(*again == *index))
        __builtin_trap();
    return 0;
}
