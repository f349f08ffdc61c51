#include "pool/seed/rpc_index.hpp"

namespace velnor::node::pool::seed {
namespace {
platform::IoError not_built() {
    return platform::io_error(platform::IoErrorKind::Unsupported, "not built");
}
}  // namespace
fs::path rpc_index_path(const fs::path& part) {
    return fs::path(part).replace_extension("rpcidx");
}
Result<RpcTensorMap, platform::IoError> load_or_build_rpc_index(const fs::path&) {
    return Err(not_built());
}
Result<RpcTensorMap, platform::IoError> hash_large_tensors(const fs::path&, std::uint64_t) {
    return Err(not_built());
}
RpcTensorMap collect_rpc_index_map(std::string_view, std::uint64_t) {
    return {};
}
Result<LocalTensorIndex, platform::IoError> index_local_parts(const std::vector<fs::path>&,
                                                              const fs::path&) {
    return Err(not_built());
}
Result<std::optional<fs::path>, platform::IoError> copy_tensor_from_local_part(
    const LocalTensorIndex&, std::uint64_t) {
    return std::optional<fs::path>{};
}
}  // namespace velnor::node::pool::seed
