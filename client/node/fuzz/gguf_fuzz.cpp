// Feeds arbitrary bytes to the GGUF header reader as a whole file, with the
// smallest and the RPC index's minimum tensor size: it must give a header or
// one of its errors, never crash or hang, and every tensor it keeps must lie
// inside the bytes, after the data start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pool/seed/gguf.hpp"

namespace {

namespace seed = velnor::node::pool::seed;
using velnor::platform::IoErrorKind;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool is_known_error(const velnor::platform::IoError& e) {
    if (e.kind == IoErrorKind::UnexpectedEof)
        return true;
    if (e.kind != IoErrorKind::InvalidData)
        return false;
    for (const std::string_view text :
         {"not a GGUF file", "GGUF v1 is not supported", "unknown GGUF value type",
          "string too long", "bad general.alignment", "tensor with more than 8 dims",
          "tensor too large", "overlapping tensors", "GGUF arrays nested too deeply"}) {
        if (e.message == text)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto all = seed::read_gguf_header_bytes(bytes, 0);
    auto large = seed::read_gguf_header_bytes(bytes, seed::kRpcMinTensorBytes);
    check(all.has_value() == large.has_value());
    if (!all) {
        check(is_known_error(all.error()));
        check(large.error().kind == all.error().kind &&
              large.error().message == all.error().message);
        return 0;
    }
    check(all->alignment != 0);
    // The data start is the end of the descriptions (past the 24 bytes of
    // magic, version and counts) rounded up: within a real length that never
    // overflows.
    check(all->data_start >= 24 && all->data_start % all->alignment == 0);
    check(all->tensors.size() <= all->tensor_count);
    for (const seed::TensorSpan& t : all->tensors) {
        check(t.size > 0);
        check(t.offset >= all->data_start);
        check(t.offset <= size && t.size <= size - t.offset);
    }
    // The larger minimum keeps exactly the larger of the same tensors.
    std::size_t next = 0;
    for (const seed::TensorSpan& t : all->tensors) {
        if (t.size > seed::kRpcMinTensorBytes) {
            check(next < large->tensors.size() && large->tensors[next] == t);
            ++next;
        }
    }
    check(next == large->tensors.size());
    return 0;
}
