#include "pool/seed/gguf.hpp"

namespace velnor::node::pool::seed {
namespace {
platform::IoError not_built() {
    return platform::io_error(platform::IoErrorKind::Unsupported, "not built");
}
}  // namespace
std::optional<BlockLayout> gguf_type_layout(std::uint32_t) {
    return std::nullopt;
}
Result<GgufHeader, platform::IoError> read_gguf_header(const fs::path&, std::uint64_t) {
    return Err(not_built());
}
Result<GgufHeader, platform::IoError> read_gguf_header_bytes(std::string_view, std::uint64_t) {
    return Err(not_built());
}
Result<std::vector<TensorSpan>, platform::IoError> parse_gguf_header(const fs::path&,
                                                                     std::uint64_t) {
    return Err(not_built());
}
std::optional<std::uint32_t> layer_of_tensor(std::string_view) {
    return std::nullopt;
}
}  // namespace velnor::node::pool::seed
