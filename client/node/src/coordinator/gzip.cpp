/*
 * Compresses a byte string into one gzip member in memory with zlib's streaming calls. The header
 * must be set after deflateInit2 and before the first deflate call. The loop then feeds input and
 * drains a 64 KiB buffer until the stream ends, and deflateEnd frees zlib's state on each way out
 * after a successful init.
 */
#include "coordinator/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace velnor::node::coordinator {

namespace {

std::string zlib_text(const z_stream& z, int code) {
    return z.msg ? std::string(z.msg) : fmt::format("zlib error {}", code);
}

}  // namespace

Result<std::string, std::string> gzip_compress(std::string_view bytes, int level,
                                               std::uint8_t os_byte) {
    z_stream z{};
    // 15 + 16: a window of 2^15 bytes with the gzip wrapper.
    int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        return Err(zlib_text(z, rc));
    // zlib keeps a pointer to this struct, so it must live until deflate has written the header.
    gz_header header{};
    header.os = os_byte;  // time 0, no name, comment or extra field
    rc = deflateSetHeader(&z, &header);
    if (rc != Z_OK) {
        deflateEnd(&z);
        return Err(zlib_text(z, rc));
    }
    std::string out;
    std::size_t fed = 0;
    char buffer[64 * 1024];
    do {
        if (z.avail_in == 0 && fed < bytes.size()) {
            // uInt can be narrower than size_t, so longer input goes in pieces.
            const std::size_t piece =
                std::min<std::size_t>(bytes.size() - fed, std::numeric_limits<uInt>::max());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
            z.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        // Z_FINISH is repeated until Z_STREAM_END, as the remaining output may fill several
        // buffers. Empty input gets it on the first call.
        const int flush = fed == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&z);
            return Err(zlib_text(z, rc));
        }
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

}  // namespace velnor::node::coordinator
