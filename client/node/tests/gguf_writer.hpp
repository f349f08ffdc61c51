// Writes small GGUF files for the tests of the header reader, the shard
// index and the RPC tensor index:
//
//   GgufWriter w;                       // version 3, alignment 32
//   w.kv_u32("general.alignment", 64);  // also moves the data section
//   w.tensor("blk.0.attn_q.weight", kF32, {4, 2}, bytes_of_32);
//   std::string file = w.bytes();       // or w.write(path)
//
// Each tensor's data is placed at the next multiple of the alignment after
// the previous one, as llama.cpp's writers do; tensor() with an explicit
// relative offset and no data describes a tensor whose bytes lie elsewhere
// (out of order, overlapping, or past the end of the file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "little_endian.hpp"

namespace velnor::node::pool::seed::testing {

// GGUF metadata value types.
enum GgufValueType : std::uint32_t {
    kU8 = 0,
    kI8v = 1,  // "v": kI8 is the ggml tensor type below
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32v = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

// A few ggml tensor types.
enum GgmlType : std::uint32_t { kF32 = 0, kF16 = 1, kQ4_0 = 2, kQ8_0 = 8, kQ4_K = 12, kI8 = 24 };

using ::velnor::testing::le32;
using ::velnor::testing::le64;

inline std::string gguf_string(std::string_view s) {
    return le64(s.size()) + std::string(s);
}

class GgufWriter {
  public:
    explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

    // A metadata pair with its value already encoded (the type's bytes).
    GgufWriter& kv_raw(std::string_view key, std::uint32_t type, std::string_view value) {
        kvs_ += gguf_string(key) + le32(type) + std::string(value);
        ++kv_count_;
        return *this;
    }
    GgufWriter& kv_u32(std::string_view key, std::uint32_t v) {
        if (key == "general.alignment")
            alignment_ = v;
        return kv_raw(key, kU32, le32(v));
    }
    GgufWriter& kv_u64(std::string_view key, std::uint64_t v) {
        if (key == "general.alignment")
            alignment_ = v;
        return kv_raw(key, kU64, le64(v));
    }
    GgufWriter& kv_string(std::string_view key, std::string_view v) {
        return kv_raw(key, kString, gguf_string(v));
    }

    // A tensor whose data follows the previous tensor's, padded to the
    // alignment. `data` should be the size the type and dims give.
    GgufWriter& tensor(std::string_view name, std::uint32_t type,
                       const std::vector<std::uint64_t>& dims, std::string_view data) {
        const std::uint64_t a = alignment_ == 0 ? 1 : alignment_;
        while (data_.size() % a != 0)
            data_.push_back('\0');
        const std::uint64_t offset = data_.size();
        data_ += data;
        return tensor_at(name, type, dims, offset);
    }

    // A tensor description only, at `relative_offset` of the data section.
    GgufWriter& tensor_at(std::string_view name, std::uint32_t type,
                          const std::vector<std::uint64_t>& dims, std::uint64_t relative_offset) {
        infos_ += gguf_string(name) + le32(static_cast<std::uint32_t>(dims.size()));
        for (const std::uint64_t d : dims)
            infos_ += le64(d);
        infos_ += le32(type) + le64(relative_offset);
        ++tensor_count_;
        return *this;
    }

    // Overrides the counts written in the header (for damaged files).
    GgufWriter& claim_counts(std::uint64_t tensors, std::uint64_t kvs) {
        claimed_ = std::make_pair(tensors, kvs);
        return *this;
    }

    // Magic, version, counts, pairs and descriptions: everything before the
    // padding.
    std::string header() const {
        const auto [tensors, kvs] = claimed_.value_or(std::make_pair(tensor_count_, kv_count_));
        return std::string("GGUF") + le32(version_) + le64(tensors) + le64(kvs) + kvs_ + infos_;
    }

    // Where the data section starts.
    std::uint64_t data_start() const {
        const std::uint64_t a = alignment_ == 0 ? 1 : alignment_;
        const std::uint64_t end = header().size();
        return (end + a - 1) / a * a;
    }

    // The whole file: header, padding, the tensors' data. A file without
    // tensor data ends right after the header, as vocabulary-only files do.
    std::string bytes() const {
        std::string out = header();
        if (data_.empty())
            return out;
        out.resize(data_start(), '\0');
        return out + data_;
    }

    void write(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string b = bytes();
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }

  private:
    std::uint32_t version_;
    std::uint64_t alignment_ = 32;
    std::string kvs_;
    std::string infos_;
    std::string data_;
    std::uint64_t kv_count_ = 0;
    std::uint64_t tensor_count_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> claimed_;
};

}  // namespace velnor::node::pool::seed::testing
