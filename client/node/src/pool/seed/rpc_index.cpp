#include "pool/seed/rpc_index.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::seed {
namespace {

constexpr std::string_view kMagic = "VELRPCI1";
constexpr std::uint64_t kHeaderBytes = 32;
constexpr std::uint64_t kEntryBytes = 24;
// One buffer per part: large reads keep a multi-gigabyte hash at disk speed.
constexpr std::size_t kHashBufferBytes = 8 * 1024 * 1024;
// A tensor copy needs no more: the page cache does the rest, and the buffer
// never grows with a tensor's length.
constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

platform::IoError short_file() {
    return platform::io_error(platform::IoErrorKind::UnexpectedEof, "file shorter than expected");
}

// The name with its extension (the text after the last dot, when that dot
// is not the name's first character) replaced by `ext`, or `ext` appended.
// std::filesystem would keep a name like ".hidden" whole too, but spells
// other corner cases ("..") its own way; this rule is the file format's.
fs::path with_extension(const fs::path& path, std::string_view ext) {
    std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.resize(dot);
    name += '.';
    name += ext;
    return path.parent_path() / name;
}

std::uint64_t load_u64(std::string_view bytes, std::uint64_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
    return v;
}

void store_u64(std::string& out, std::uint64_t at, std::uint64_t v) {
    for (std::uint64_t i = 0; i < 8; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The length of a file with `count` entries; none when it does not fit in
// 64 bits (a damaged count).
std::optional<std::uint64_t> index_file_bytes(std::uint64_t count) {
    if (count > (std::numeric_limits<std::uint64_t>::max() - kHeaderBytes) / kEntryBytes)
        return std::nullopt;
    return kHeaderBytes + kEntryBytes * count;
}

// The most entries the index of a part of `part_size` bytes can sensibly
// hold: one per started 10 MiB. A larger count belongs to a damaged or
// foreign file, and is not worth loading whole.
std::uint64_t max_plausible_entries(std::uint64_t part_size) {
    return part_size / kRpcMinTensorBytes + 1;
}

// The part's map from its index file when that file was built for this very
// part (same length, same modification second) and is whole; none otherwise.
std::optional<RpcTensorMap> read_current_index(const fs::path& index_path,
                                               const platform::FileMetadata& part) {
    auto fd = platform::open_read_only(index_path);
    if (!fd)
        return std::nullopt;
    std::string header(kHeaderBytes, '\0');
    auto got = platform::read_at(fd.value(), 0, header.data(), header.size());
    if (!got || got.value() != kHeaderBytes)
        return std::nullopt;
    if (std::string_view(header).substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    if (load_u64(header, 8) != part.size || load_u64(header, 16) != part.mtime_secs)
        return std::nullopt;
    const std::uint64_t count = load_u64(header, 24);
    if (count > max_plausible_entries(part.size))
        return std::nullopt;
    const auto expected = index_file_bytes(count);
    if (!expected)
        return std::nullopt;
    // One byte more than the file should hold: a longer file reads past it
    // and is refused without being read further.
    std::string bytes(*expected + 1, '\0');
    got = platform::read_at(fd.value(), 0, bytes.data(), bytes.size());
    if (!got || got.value() != *expected)
        return std::nullopt;
    bytes.resize(*expected);
    return collect_rpc_index_map(bytes, count);
}

std::string encode_index(const RpcTensorMap& map, const platform::FileMetadata& part) {
    std::string out(kHeaderBytes + kEntryBytes * map.size(), '\0');
    out.replace(0, kMagic.size(), kMagic);
    store_u64(out, 8, part.size);
    store_u64(out, 16, part.mtime_secs);
    store_u64(out, 24, map.size());
    std::uint64_t at = kHeaderBytes;
    for (const auto& [hash, range] : map) {
        store_u64(out, at, hash);
        store_u64(out, at + 8, range.offset);
        store_u64(out, at + 16, range.len);
        at += kEntryBytes;
    }
    return out;
}

Result<RpcTensorMap, platform::IoError> build_rpc_index(const fs::path& part,
                                                        const platform::FileMetadata& meta,
                                                        const std::atomic<bool>* stop) {
    const auto start = std::chrono::steady_clock::now();
    auto map = hash_large_tensors(part, kRpcMinTensorBytes, stop);
    if (!map)
        return Err(std::move(map).error());
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    LOG_INFO(kSeedLogTarget, "RPC tensor index built", log::kv("tensors", map.value().size()),
             log::kv("secs", secs));

    // Written whole under the temporary name, then renamed: a reader never
    // finds half an index under the final name. The flush before the rename
    // costs little (a few kilobytes, once per part) and keeps a crash from
    // leaving an empty index that claims to be current.
    const fs::path index_path = rpc_index_path(part);
    const fs::path temp = with_extension(index_path, "rpcidx.part");
    if (auto w = platform::replace_file_atomic_through(index_path, temp,
                                                       encode_index(map.value(), meta));
        !w)
        return Err(std::move(w).error());
    return map;
}

// Copies `range` of the open part into the open temporary file: the bytes
// copied, fewer than asked only when the part ends first.
Result<std::uint64_t, platform::IoError> copy_range(const platform::OwnedFd& from,
                                                    const platform::OwnedFd& to,
                                                    const TensorRange& range) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
    std::uint64_t copied = 0;
    while (copied < range.len) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(range.len - copied, kCopyBufferBytes));
        auto got = platform::read_at(from, range.offset + copied, buffer.get(), want);
        if (!got)
            return Err(std::move(got).error());
        if (auto w = platform::write_all_to(to, std::string_view(buffer.get(), got.value())); !w)
            return Err(std::move(w).error());
        copied += got.value();
        if (got.value() < want)
            break;
    }
    return copied;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

fs::path rpc_index_path(const fs::path& part) {
    return with_extension(part, "rpcidx");
}

Result<RpcTensorMap, platform::IoError> load_or_build_rpc_index(const fs::path& part,
                                                                const std::atomic<bool>* stop) {
    auto meta = platform::file_metadata(part);
    if (!meta)
        return Err(std::move(meta).error());
    if (auto current = read_current_index(rpc_index_path(part), meta.value()))
        return std::move(*current);
    return build_rpc_index(part, meta.value(), stop);
}

Result<RpcTensorMap, platform::IoError> hash_large_tensors(const fs::path& part,
                                                           std::uint64_t min_size,
                                                           const std::atomic<bool>* stop) {
    auto tensors = parse_gguf_header(part, min_size);
    if (!tensors)
        return Err(std::move(tensors).error());
    auto fd = platform::open_read_only(part);
    if (!fd)
        return Err(std::move(fd).error());
    const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferBytes);
    const std::span<char> window(buffer.get(), kHashBufferBytes);
    RpcTensorMap map;
    for (const TensorSpan& t : tensors.value()) {
        auto hash = hash_file_range(fd.value(), t.offset, t.size, window, stop);
        if (!hash)
            return Err(std::move(hash).error());
        // Two tensors with the same bytes: the later one is the one listed.
        map.insert_or_assign(hash.value(), TensorRange{t.offset, t.size});
    }
    return map;
}

RpcTensorMap collect_rpc_index_map(std::string_view bytes, std::uint64_t count) {
    // The caller checked the length; a shorter buffer still never reads past
    // its end.
    const std::uint64_t room =
        bytes.size() < kHeaderBytes ? 0 : (bytes.size() - kHeaderBytes) / kEntryBytes;
    const std::uint64_t entries = std::min(count, room);
    RpcTensorMap map;
    map.reserve(static_cast<std::size_t>(entries));
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t at = kHeaderBytes + kEntryBytes * k;
        map.insert_or_assign(load_u64(bytes, at),
                             TensorRange{load_u64(bytes, at + 8), load_u64(bytes, at + 16)});
    }
    return map;
}

Result<LocalTensorIndex, platform::IoError> index_local_parts(const std::vector<fs::path>& parts,
                                                              const fs::path& cache_dir,
                                                              const std::atomic<bool>* stop) {
    LocalTensorIndex index;
    index.cache_dir = cache_dir;
    std::optional<platform::IoError> last_error;
    for (const fs::path& part : parts) {
        auto map = load_or_build_rpc_index(part, stop);
        if (map) {
            index.parts.emplace_back(part, std::move(map).value());
            continue;
        }
        // Nobody waits for the rest: the role that asked is gone.
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return Err(std::move(map).error());
        LOG_WARN(kSeedLogTarget, "No tensor index for this part; its tensors come over the link",
                 log::kv("file", part.string()), log::kv("error", platform::display(map.error())));
        last_error = std::move(map).error();
    }
    if (index.parts.empty() && last_error)
        return Err(std::move(*last_error));
    return index;
}

Result<std::optional<fs::path>, platform::IoError> copy_tensor_from_local_part(
    const LocalTensorIndex& index, std::uint64_t hash) {
    const fs::path* source = nullptr;
    TensorRange range;
    for (const auto& [path, map] : index.parts) {
        if (map.empty())
            continue;
        if (const auto it = map.find(hash); it != map.end()) {
            source = &path;
            range = it->second;
            break;
        }
    }
    if (source == nullptr)
        return std::optional<fs::path>{};

    const std::string name = tensor_hash_name(hash);
    const fs::path cache_file = index.cache_dir / name;
    if (platform::file_metadata(cache_file))
        return std::optional<fs::path>{};

    std::error_code ec;
    fs::create_directories(index.cache_dir, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    auto from = platform::open_read_only(*source);
    if (!from)
        return Err(std::move(from).error());
    const fs::path temp = index.cache_dir / (name + ".part");
    auto to = platform::create_file_write(temp);
    if (!to)
        return Err(std::move(to).error());

    auto copied = copy_range(from.value(), to.value(), range);
    auto closed = platform::close_file(to.value());
    if (!copied) {
        remove_quietly(temp);
        return Err(std::move(copied).error());
    }
    if (!closed) {
        remove_quietly(temp);
        return Err(std::move(closed).error());
    }
    if (copied.value() < range.len) {
        remove_quietly(temp);
        return Err(short_file());
    }
    fs::rename(temp, cache_file, ec);
    if (ec) {
        remove_quietly(temp);
        return Err(platform::io_error_from_code(ec));
    }
    return std::optional<fs::path>{cache_file};
}

}  // namespace velnor::node::pool::seed
