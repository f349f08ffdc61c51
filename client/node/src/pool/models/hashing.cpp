#include "pool/models/hashing.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "runtime/blocking.hpp"

namespace velnor::node::pool::models {

namespace {

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A buffer as large as ours comes straight from mmap, and new[] hands it out
// 16 bytes past a page boundary (after its own header). The kernel copies a
// read into such a buffer far slower than into one that starts on a page:
// enough to make a fresh process hash slower than `openssl dgst`.
constexpr std::align_val_t kBufferAlignment{4096};

struct AlignedDelete {
    void operator()(unsigned char* p) const { ::operator delete[](p, kBufferAlignment); }
};
using ReadBuffer = std::unique_ptr<unsigned char[], AlignedDelete>;

ReadBuffer make_read_buffer(std::size_t bytes) {
    return ReadBuffer(static_cast<unsigned char*>(::operator new[](bytes, kBufferAlignment)));
}

platform::IoError stopped() {
    return platform::io_error(platform::IoErrorKind::Interrupted, "stopped");
}

}  // namespace

StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

Status<platform::IoError> sha256_file(const std::filesystem::path& path, crypto::Sha256& digest,
                                      std::uint64_t n, const std::atomic<bool>* stop) {
    errno = 0;
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Err(platform::io_error_from_errno(errno != 0 ? errno : EIO));
    if (n == 0)
        return Ok{};
    // Unbuffered: reads of the whole buffer then go straight into it.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::size_t buffer_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, n));
    const ReadBuffer buffer = make_read_buffer(buffer_size);
    std::uint64_t fed = 0;
    while (fed < n) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return Err(stopped());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, n - fed));
        errno = 0;
        const std::size_t got = std::fread(buffer.get(), 1, want, file.get());
        if (got == 0) {
            if (std::ferror(file.get()))
                return Err(platform::io_error_from_errno(errno != 0 ? errno : EIO));
            return Err(platform::io_error(platform::IoErrorKind::UnexpectedEof,
                                          "file shorter than expected"));
        }
        digest.update(std::span<const std::uint8_t>(buffer.get(), got));
        fed += got;
    }
    return Ok{};
}

Result<std::string, platform::IoError> sha256_file_hex(const std::filesystem::path& path,
                                                       const std::atomic<bool>* stop) {
    auto meta = platform::file_metadata(path);
    if (!meta)
        return Err(std::move(meta.error()));
    crypto::Sha256 digest;
    if (auto r = sha256_file(path, digest, meta->size, stop); !r)
        return Err(std::move(r.error()));
    const crypto::Sha256Digest d = digest.finish();
    return crypto::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

boost::asio::awaitable<Result<std::string, platform::IoError>> sha256_file_hex_async(
    std::filesystem::path path) {
    auto stop = make_stop_flag();
    RaiseOnExit raise(stop);
    auto job = [path, stop] { return sha256_file_hex(path, stop.get()); };
    co_return co_await runtime::run_blocking(job);
}

}  // namespace velnor::node::pool::models
