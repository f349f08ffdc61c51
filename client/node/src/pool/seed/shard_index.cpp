#include "pool/seed/shard_index.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "pool/models/paths.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "protocol/json_write.hpp"
#include "protocol/manifest.hpp"

namespace velnor::node::pool::seed {

namespace {

constexpr std::size_t kReadBufferBytes = 8 * 1024 * 1024;

std::string digest_hex(crypto::Sha256& digest) {
    const crypto::Sha256Digest d = digest.finish();
    return crypto::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Feeds bytes [offset, offset + len) of the file to both digests, one buffer
// at a time; `fnv` may be absent (the header has no tensor hash).
Status<platform::IoError> hash_range(const platform::OwnedFd& file, std::span<char> buffer,
                                     std::uint64_t offset, std::uint64_t len, crypto::Sha256& sha,
                                     Fnv1a64* fnv) {
    std::uint64_t done = 0;
    while (done < len) {
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len - done));
        const std::span<char> part = buffer.first(chunk);
        if (auto r = platform::read_exact_at(file, offset + done, part); !r)
            return r;
        const std::string_view bytes(part.data(), part.size());
        sha.update(bytes);
        if (fnv != nullptr)
            fnv->update(bytes);
        done += chunk;
    }
    return Ok{};
}

// The range a reader would fetch for this entry must be a real part of the
// file: an empty range or one past the end would make a fetch ask for the
// wrong bytes instead of falling back to the whole file.
std::optional<std::string> entry_outside(const ShardEntry& e, std::uint64_t file_bytes) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(e.o, e.n, &end) || end > file_bytes)
        return fmt::format("tensor {} lies outside the file", e.h);
    return std::nullopt;
}

// The last named component, as a path's own file name would be read: "."
// parts and trailing separators do not count, and a path that ends in ".."
// or is only a root has none.
std::string final_component(const fs::path& path) {
    fs::path last;
    for (const fs::path& part : path) {
        const std::string& native = part.native();
        if (native.empty() || native == ".")
            continue;
        last = part;
    }
    if (last.empty() || last == ".." || last == path.root_name() || last == path.root_directory())
        return {};
    return models::path_text(last);
}

// The entries of an index, refused before a single one is mapped when there
// are more than a model file has tensors: a signed index still comes from
// the network, and each entry costs memory and work further on.
struct IndexEntries {
    std::vector<ShardEntry> entries;
};

json::ReadStatus from_json(const json::Value& v, IndexEntries& out, json::ReadContext& ctx) {
    if (v.is_array() && v.as_array().size() > kMaxModelTensors)
        return Err(ctx.error_at_end(v, fmt::format("more than {} tensors", kMaxModelTensors)));
    return from_json(v, out.entries, ctx);
}

}  // namespace

Result<ShardIndex, platform::IoError> build_shard_index(const fs::path& path,
                                                        std::string file_name) {
    auto meta = platform::file_metadata(path);
    if (!meta)
        return Err(std::move(meta).error());
    auto file = platform::open_read_only(path);
    if (!file)
        return Err(std::move(file).error());
    const auto buffer = std::make_unique<char[]>(kReadBufferBytes);
    const std::span<char> buf(buffer.get(), kReadBufferBytes);

    auto spans = parse_gguf_header(path, 0);
    if (!spans)
        return Err(std::move(spans).error());

    ShardIndex index;
    index.file = std::move(file_name);
    index.bytes = meta->size;
    index.tensors.reserve(spans->size());
    crypto::Sha256 sha;
    for (TensorSpan& span : *spans) {
        Fnv1a64 fnv;
        if (auto r = hash_range(*file, buf, span.offset, span.size, sha, &fnv); !r)
            return Err(std::move(r).error());
        index.tensors.push_back(ShardEntry{tensor_hash_name(fnv.value()), span.offset, span.size,
                                           digest_hex(sha), std::move(span.name)});
    }

    index.header_len = index.bytes;
    if (!index.tensors.empty()) {
        index.header_len =
            std::min_element(index.tensors.begin(), index.tensors.end(),
                             [](const ShardEntry& a, const ShardEntry& b) { return a.o < b.o; })
                ->o;
    }
    // Through the same buffer: a file whose tensors were all left out is
    // "header" from end to end and may be large.
    if (auto r = hash_range(*file, buf, 0, index.header_len, sha, nullptr); !r)
        return Err(std::move(r).error());
    index.header_sha = digest_hex(sha);
    return index;
}

std::string write_shard_index(const ShardIndex& index) {
    json::Writer w;
    w.begin_object();
    w.member("file", index.file);
    w.member("bytes", index.bytes);
    w.key("tensors");
    w.begin_array();
    for (const ShardEntry& e : index.tensors) {
        w.begin_object();
        w.member("h", e.h);
        w.member("o", e.o);
        w.member("n", e.n);
        w.member("s", e.s);
        w.member("t", e.t);
        w.end_object();
    }
    w.end_array();
    w.member("header_len", index.header_len);
    w.member("header_sha", index.header_sha);
    w.end_object();
    return w.take();
}

json::ReadStatus from_json(const json::Value& v, ShardEntry& out, json::ReadContext& ctx) {
    json::ReadStatus st = json::ObjectReader(v, ctx, "struct ShardEntry")
                              .accept_array_form()
                              .required("h", out.h)
                              .required("o", out.o)
                              .required("n", out.n)
                              .required("s", out.s)
                              .defaulted("t", out.t)
                              .finish();
    if (!st)
        return st;
    if (out.n == 0)
        return Err(ctx.error_at_end(v, fmt::format("tensor {} is empty", out.h)));
    return Ok{};
}

json::ReadStatus from_json(const json::Value& v, ShardIndex& out, json::ReadContext& ctx) {
    IndexEntries tensors;
    json::ReadStatus st = json::ObjectReader(v, ctx, "struct ShardIndex")
                              .accept_array_form()
                              .required("file", out.file)
                              .required("bytes", out.bytes)
                              .required("tensors", tensors)
                              .defaulted("header_len", out.header_len)
                              .defaulted("header_sha", out.header_sha)
                              .finish();
    if (!st)
        return st;
    out.tensors = std::move(tensors.entries);
    // `bytes` may stand after the tensors, so the ranges are checked once the
    // whole record is known.
    for (std::size_t i = 0; i < out.tensors.size(); ++i) {
        if (auto fault = entry_outside(out.tensors[i], out.bytes)) {
            json::Error e = ctx.error_at_end(v, std::move(*fault));
            json::prefix_path(e, i);
            json::prefix_path(e, "tensors");
            return Err(std::move(e));
        }
    }
    // The header piece is fetched as bytes [0, header_len): past the end it
    // could never be had, and the file must then be fetched whole.
    if (out.header_len > out.bytes) {
        json::Error e = ctx.error_at_end(v, "the header lies outside the file");
        json::prefix_path(e, "header_len");
        return Err(std::move(e));
    }
    return Ok{};
}

Result<ShardIndex, json::Error> read_shard_index(std::string_view text) {
    return json::read<ShardIndex>(text);
}

std::string sign_shard_index(const crypto::Ed25519Seed& release_secret, std::string_view json) {
    std::string out = protocol::release_sign_hex(release_secret, json);
    out += '\n';
    return out;
}

std::optional<fs::path> shard_dir_path(const fs::path& models_dir, std::string_view model_id) {
    if (!models::is_plain_name(model_id))
        return std::nullopt;
    return models_dir / fs::path(std::string(model_id)) / "shard";
}

std::string part_key(const fs::path& piece_path, std::uint64_t offset) {
    std::string key = final_component(piece_path);
    key += ' ';
    key += std::to_string(offset);
    return key;
}

std::uint64_t count_present_parts(std::span<const SharePiece> pieces,
                                  const std::set<std::string>& present) {
    std::uint64_t sum = 0;
    for (const SharePiece& p : pieces) {
        if (present.contains(part_key(p.path, p.offset)))
            sum += p.len;
    }
    return sum;
}

std::vector<SharePiece> drop_present_pieces(std::vector<SharePiece> pieces,
                                            const std::set<std::string>& present) {
    std::erase_if(
        pieces, [&](const SharePiece& p) { return present.contains(part_key(p.path, p.offset)); });
    return pieces;
}

}  // namespace velnor::node::pool::seed
