#include "pool/seed/gguf.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/text.hpp"

namespace velnor::node::pool::seed {
namespace {

using platform::IoError;
using platform::IoErrorKind;

// The header is read through one buffer of this size; tensor data is never
// read.
constexpr std::size_t kReadBufferBytes = 8'192;
// Keys and tensor names longer than this are refused before anything is
// allocated for them.
constexpr std::uint64_t kMaxStringBytes = 1'048'576;
// A false tensor count must not reserve a huge vector up front; more
// descriptions grow the vector as they are actually read.
constexpr std::uint64_t kMaxReservedDescriptions = kMaxModelTensors;
// The smallest tensor description: name length, n_dims, type and offset.
constexpr std::uint64_t kMinDescriptionBytes = 8 + 4 + 4 + 8;
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::uint32_t kMaxDims = 8;
// Arrays of arrays are stepped over recursively; real files nest one or two
// levels, so this only stops a hostile file from exhausting the stack.
constexpr std::uint32_t kMaxArrayNesting = 64;

constexpr std::string_view kMagic = "GGUF";
constexpr std::string_view kAlignmentKey = "general.alignment";

constexpr std::string_view kNotGguf = "not a GGUF file";
constexpr std::string_view kOldVersion = "GGUF v1 is not supported";
constexpr std::string_view kUnknownValueType = "unknown GGUF value type";
constexpr std::string_view kStringTooLong = "string too long";
constexpr std::string_view kBadAlignment = "bad general.alignment";
constexpr std::string_view kTooManyDims = "tensor with more than 8 dims";
constexpr std::string_view kTooLarge = "tensor too large";
constexpr std::string_view kOverlapping = "overlapping tensors";
constexpr std::string_view kNestedTooDeeply = "GGUF arrays nested too deeply";
constexpr std::string_view kEarlyEnd = "failed to fill whole buffer";

// GGUF metadata value types.
enum ValueType : std::uint32_t {
    kU8 = 0,
    kI8 = 1,
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

IoError invalid(std::string_view text) {
    return platform::io_error(IoErrorKind::InvalidData, std::string(text));
}

IoError early_end() {
    return platform::io_error(IoErrorKind::UnexpectedEof, std::string(kEarlyEnd));
}

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The bytes of the file, front to back. Its length (from the file's metadata,
// or the size of the bytes in memory) bounds every read and skip, so a length
// read from the file is checked against what is left before it is used.
class ByteSource {
  public:
    explicit ByteSource(std::string_view bytes)
        : length_(bytes.size()), window_(bytes.data()), window_len_(bytes.size()) {}

    ByteSource(std::FILE* file, std::uint64_t length, char* buffer)
        : file_(file), buffer_(buffer), length_(length) {}

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return length_ - pos_; }
    std::uint64_t length() const { return length_; }

    Status<IoError> read(char* out, std::size_t n) {
        if (n > remaining())
            return Err(early_end());
        while (n > 0) {
            if (window_pos_ == window_len_) {
                if (auto filled = refill(); !filled)
                    return filled;
            }
            const std::size_t take = std::min(n, window_len_ - window_pos_);
            std::memcpy(out, window_ + window_pos_, take);
            window_pos_ += take;
            pos_ += take;
            out += take;
            n -= take;
        }
        return Ok{};
    }

    // Streams past `n` bytes without keeping them.
    Status<IoError> skip(std::uint64_t n) {
        if (n > remaining())
            return Err(early_end());
        while (n > 0) {
            if (window_pos_ == window_len_) {
                if (auto filled = refill(); !filled)
                    return filled;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, window_len_ - window_pos_));
            window_pos_ += take;
            pos_ += take;
            n -= take;
        }
        return Ok{};
    }

  private:
    // Only a file source ever gets here: bytes in memory are one window that
    // covers the whole length.
    Status<IoError> refill() {
        if (file_ == nullptr)
            return Err(early_end());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBufferBytes, remaining()));
        errno = 0;
        const std::size_t got = std::fread(buffer_, 1, want, file_);
        if (got == 0) {
            if (std::ferror(file_))
                return Err(platform::io_error_from_errno(errno != 0 ? errno : EIO));
            // The file is shorter than its metadata said (it shrank).
            return Err(early_end());
        }
        window_ = buffer_;
        window_len_ = got;
        window_pos_ = 0;
        return Ok{};
    }

    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
    const char* window_ = nullptr;
    std::size_t window_len_ = 0;
    std::size_t window_pos_ = 0;
};

// A little-endian unsigned number of `width` bytes, widened without sign
// extension.
Result<std::uint64_t, IoError> read_le(ByteSource& src, std::size_t width) {
    std::array<unsigned char, 8> raw{};
    if (auto got = src.read(reinterpret_cast<char*>(raw.data()), width); !got)
        return Err(std::move(got).error());
    std::uint64_t v = 0;
    for (std::size_t i = width; i > 0; --i)
        v = (v << 8) | raw[i - 1];
    return v;
}

Result<std::uint32_t, IoError> read_u32(ByteSource& src) {
    auto v = read_le(src, 4);
    if (!v)
        return Err(std::move(v).error());
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t, IoError> read_u64(ByteSource& src) {
    return read_le(src, 8);
}

// A key or tensor name, as raw bytes. The length is checked against the cap
// and against what is left of the file before the string is sized.
Status<IoError> read_gguf_string(ByteSource& src, std::string& out) {
    auto len = read_u64(src);
    if (!len)
        return Err(std::move(len).error());
    if (*len > kMaxStringBytes)
        return Err(invalid(kStringTooLong));
    if (*len > src.remaining())
        return Err(early_end());
    out.resize(static_cast<std::size_t>(*len));
    return src.read(out.data(), out.size());
}

// Bytes of one value of a fixed-width type; 0 for strings, arrays and
// unknown types.
std::uint64_t fixed_width(std::uint32_t type) {
    switch (type) {
        case kU8:
        case kI8:
        case kBool:
            return 1;
        case kU16:
        case kI16:
            return 2;
        case kU32:
        case kI32:
        case kF32:
            return 4;
        case kU64:
        case kI64:
        case kF64:
            return 8;
        default:
            return 0;
    }
}

bool is_integer(std::uint32_t type) {
    return type != kF32 && type != kF64 && fixed_width(type) != 0;
}

Status<IoError> skip_value(ByteSource& src, std::uint32_t type, std::uint32_t arrays_around);

// Steps over an array's element type, count and elements.
Status<IoError> skip_array(ByteSource& src, std::uint32_t arrays_around) {
    if (arrays_around >= kMaxArrayNesting)
        return Err(invalid(kNestedTooDeeply));
    auto element_type = read_u32(src);
    if (!element_type)
        return Err(std::move(element_type).error());
    auto count = read_u64(src);
    if (!count)
        return Err(std::move(count).error());
    if (*count == 0)
        return Ok{};
    // Fixed-width elements go in one step; the count times the width cannot
    // be more than what is left unless the file ends early.
    if (const std::uint64_t width = fixed_width(*element_type); width != 0) {
        if (*count > src.remaining() / width)
            return Err(early_end());
        return src.skip(*count * width);
    }
    // Strings and arrays take at least 8 bytes each, so this loop ends
    // within the file's length.
    for (std::uint64_t i = 0; i < *count; ++i) {
        if (auto skipped = skip_value(src, *element_type, arrays_around + 1); !skipped)
            return skipped;
    }
    return Ok{};
}

Status<IoError> skip_value(ByteSource& src, std::uint32_t type, std::uint32_t arrays_around) {
    if (const std::uint64_t width = fixed_width(type); width != 0)
        return src.skip(width);
    if (type == kString) {
        auto len = read_u64(src);
        if (!len)
            return Err(std::move(len).error());
        return src.skip(*len);
    }
    if (type == kArray)
        return skip_array(src, arrays_around);
    return Err(invalid(kUnknownValueType));
}

// Reads a value: its integer (bits as unsigned, widened) when the type is an
// integer type, none for every other type after stepping over it.
Result<std::optional<std::uint64_t>, IoError> read_value(ByteSource& src, std::uint32_t type) {
    if (is_integer(type)) {
        auto v = read_le(src, static_cast<std::size_t>(fixed_width(type)));
        if (!v)
            return Err(std::move(v).error());
        return std::optional<std::uint64_t>(*v);
    }
    if (auto skipped = skip_value(src, type, 0); !skipped)
        return Err(std::move(skipped).error());
    return std::optional<std::uint64_t>();
}

struct Description {
    std::string name;  // raw bytes, as in the file
    std::uint64_t elements = 0;
    std::uint32_t type = 0;
    std::uint64_t relative_offset = 0;
};

Result<Description, IoError> read_description(ByteSource& src) {
    Description d;
    if (auto name = read_gguf_string(src, d.name); !name)
        return Err(std::move(name).error());
    auto n_dims = read_u32(src);
    if (!n_dims)
        return Err(std::move(n_dims).error());
    if (*n_dims > kMaxDims)
        return Err(invalid(kTooManyDims));
    std::uint64_t elements = 1;
    for (std::uint32_t i = 0; i < *n_dims; ++i) {
        auto dim = read_u64(src);
        if (!dim)
            return Err(std::move(dim).error());
        if (__builtin_mul_overflow(elements, *dim, &elements))
            return Err(invalid(kTooLarge));
    }
    d.elements = elements;
    auto type = read_u32(src);
    if (!type)
        return Err(std::move(type).error());
    d.type = *type;
    auto offset = read_u64(src);
    if (!offset)
        return Err(std::move(offset).error());
    d.relative_offset = *offset;
    return d;
}

// The first multiple of `alignment` at or after `position`; the largest
// number when that does not fit (no tensor can then lie inside the file).
std::uint64_t round_up(std::uint64_t position, std::uint64_t alignment) {
    const std::uint64_t rest = position % alignment;
    if (rest == 0)
        return position;
    std::uint64_t up = 0;
    if (__builtin_add_overflow(position, alignment - rest, &up))
        return UINT64_MAX;
    return up;
}

// The tensor's span when its type is known, its elements fill whole blocks,
// it has at least one byte and it lies inside the file; none otherwise.
std::optional<TensorSpan> span_in_file(const Description& d, std::uint64_t data_start,
                                       std::uint64_t file_length) {
    const std::optional<BlockLayout> layout = gguf_type_layout(d.type);
    if (!layout || d.elements % layout->elements != 0)
        return std::nullopt;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(d.elements / layout->elements,
                               static_cast<std::uint64_t>(layout->bytes), &size) ||
        __builtin_add_overflow(data_start, d.relative_offset, &offset) ||
        __builtin_add_overflow(offset, size, &end))
        return std::nullopt;
    if (size == 0 || end > file_length)
        return std::nullopt;
    return TensorSpan{text::utf8_lossy(d.name), offset, size};
}

// A model file's writer gives every tensor bytes of its own. Ranges that
// share bytes only come from a damaged or hostile file, and they would let
// a small file stand for any amount of data to hash or to fetch (a million
// descriptions of one 10 MiB range make 10 TB).
bool any_overlap(const std::vector<TensorSpan>& spans) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(spans.size());
    for (const TensorSpan& s : spans)
        ranges.emplace_back(s.offset, s.offset + s.size);
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            return true;
    }
    return false;
}

Result<GgufHeader, IoError> parse_header(ByteSource& src, std::uint64_t min_size) {
    GgufHeader header;
    std::array<char, 4> magic{};
    if (auto got = src.read(magic.data(), magic.size()); !got)
        return Err(std::move(got).error());
    if (std::string_view(magic.data(), magic.size()) != kMagic)
        return Err(invalid(kNotGguf));
    auto version = read_u32(src);
    if (!version)
        return Err(std::move(version).error());
    if (*version < 2)
        return Err(invalid(kOldVersion));
    header.version = *version;
    auto tensor_count = read_u64(src);
    if (!tensor_count)
        return Err(std::move(tensor_count).error());
    header.tensor_count = *tensor_count;
    auto kv_count = read_u64(src);
    if (!kv_count)
        return Err(std::move(kv_count).error());
    header.kv_count = *kv_count;

    header.alignment = kDefaultAlignment;
    std::string key;
    for (std::uint64_t i = 0; i < header.kv_count; ++i) {
        if (auto got = read_gguf_string(src, key); !got)
            return Err(std::move(got).error());
        auto type = read_u32(src);
        if (!type)
            return Err(std::move(type).error());
        auto value = read_value(src, *type);
        if (!value)
            return Err(std::move(value).error());
        if (key == kAlignmentKey) {
            if (!value->has_value() || **value == 0)
                return Err(invalid(kBadAlignment));
            header.alignment = **value;
        }
    }

    std::vector<Description> descriptions;
    descriptions.reserve(static_cast<std::size_t>(std::min(
        {header.tensor_count, kMaxReservedDescriptions, src.remaining() / kMinDescriptionBytes})));
    for (std::uint64_t i = 0; i < header.tensor_count; ++i) {
        auto d = read_description(src);
        if (!d)
            return Err(std::move(d).error());
        descriptions.push_back(std::move(*d));
    }

    // A file without tensor data (vocabulary only) may end right here, before
    // the padding: the data start is reported all the same.
    header.data_start = round_up(src.position(), header.alignment);
    std::vector<TensorSpan> in_file;
    for (const Description& d : descriptions) {
        if (auto span = span_in_file(d, header.data_start, src.length()))
            in_file.push_back(std::move(*span));
    }
    // Checked over every tensor in the file, not only the kept ones: the
    // verdict on a file does not depend on who asks.
    if (any_overlap(in_file))
        return Err(invalid(kOverlapping));
    for (TensorSpan& span : in_file) {
        if (span.size > min_size)
            header.tensors.push_back(std::move(span));
    }
    return header;
}

}  // namespace

std::optional<BlockLayout> gguf_type_layout(std::uint32_t type_id) {
    // The ids ggml knows; the others (4, 5, 31 to 33, 36 to 38: removed or
    // never assigned) are unknown.
    constexpr std::uint64_t kKnownTypes = 0x8c7fffffcfULL;
    static constexpr std::array<BlockLayout, 40> kLayouts = {{
        {1, 4},      // 0 F32
        {1, 2},      // 1 F16
        {32, 18},    // 2 Q4_0
        {32, 20},    // 3 Q4_1
        {0, 0},      // 4
        {0, 0},      // 5
        {32, 22},    // 6 Q5_0
        {32, 24},    // 7 Q5_1
        {32, 34},    // 8 Q8_0
        {32, 36},    // 9 Q8_1
        {256, 84},   // 10 Q2_K
        {256, 110},  // 11 Q3_K
        {256, 144},  // 12 Q4_K
        {256, 176},  // 13 Q5_K
        {256, 210},  // 14 Q6_K
        {256, 292},  // 15 Q8_K
        {256, 66},   // 16 IQ2_XXS
        {256, 74},   // 17 IQ2_XS
        {256, 98},   // 18 IQ3_XXS
        {256, 50},   // 19 IQ1_S
        {32, 18},    // 20 IQ4_NL
        {256, 110},  // 21 IQ3_S
        {256, 82},   // 22 IQ2_S
        {256, 136},  // 23 IQ4_XS
        {1, 1},      // 24 I8
        {1, 2},      // 25 I16
        {1, 4},      // 26 I32
        {1, 8},      // 27 I64
        {1, 8},      // 28 F64
        {256, 56},   // 29 IQ1_M
        {1, 2},      // 30 BF16
        {0, 0},      // 31
        {0, 0},      // 32
        {0, 0},      // 33
        {256, 54},   // 34 TQ1_0
        {256, 66},   // 35 TQ2_0
        {0, 0},      // 36
        {0, 0},      // 37
        {0, 0},      // 38
        {32, 17},    // 39 MXFP4
    }};
    if (type_id >= kLayouts.size() || ((kKnownTypes >> type_id) & 1U) == 0)
        return std::nullopt;
    return kLayouts[type_id];
}

Result<GgufHeader, platform::IoError> read_gguf_header(const fs::path& path,
                                                       std::uint64_t min_size) {
    errno = 0;
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Err(platform::io_error_from_errno(errno != 0 ? errno : EIO));
    auto meta = platform::file_metadata(path);
    if (!meta)
        return Err(std::move(meta).error());
    // Our own buffer is the only one: stdio's would copy every byte twice.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::array<char, kReadBufferBytes> buffer;
    ByteSource src(file.get(), meta->size, buffer.data());
    return parse_header(src, min_size);
}

Result<GgufHeader, platform::IoError> read_gguf_header_bytes(std::string_view bytes,
                                                             std::uint64_t min_size) {
    ByteSource src(bytes);
    return parse_header(src, min_size);
}

Result<std::vector<TensorSpan>, platform::IoError> parse_gguf_header(const fs::path& path,
                                                                     std::uint64_t min_size) {
    auto header = read_gguf_header(path, min_size);
    if (!header)
        return Err(std::move(header).error());
    return std::move(header->tensors);
}

std::optional<std::uint32_t> layer_of_tensor(std::string_view name) {
    constexpr std::string_view kPrefix = "blk.";
    if (name.size() <= 3 || !name.starts_with(kPrefix))
        return std::nullopt;
    std::string_view number = name.substr(kPrefix.size());
    number = number.substr(0, number.find('.'));
    if (number.starts_with('+'))
        number.remove_prefix(1);
    if (number.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace velnor::node::pool::seed
