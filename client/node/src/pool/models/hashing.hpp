// SHA-256 of model files on disk, through one page-aligned 8 MiB buffer per
// file, and the stop flag that lets a blocking job (a hash, a transfer) end
// early once the task that started it is gone.
//
// The functions here block: tasks run them on the blocking pool
// (runtime::run_blocking), never on the event threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "protocol/crypto.hpp"

namespace velnor::node::pool::models {

inline constexpr std::size_t kHashBufferBytes = 8 * 1024 * 1024;

// Raised by the task side when it no longer waits for a blocking job.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
StopFlag make_stop_flag();

// Raises the flag when the scope ends, however it ends (a return, an
// exception, or the task's frame being dropped on cancellation).
class RaiseOnExit {
  public:
    explicit RaiseOnExit(StopFlag flag) : flag_(std::move(flag)) {}
    RaiseOnExit(const RaiseOnExit&) = delete;
    RaiseOnExit& operator=(const RaiseOnExit&) = delete;
    ~RaiseOnExit() { flag_->store(true); }

  private:
    StopFlag flag_;
};

// Feeds the first `n` bytes of the file into `digest`. A file with fewer
// bytes fails with UnexpectedEof "file shorter than expected"; bytes after
// the first `n` are not read. With `stop` raised it ends early with an
// Interrupted error.
Status<platform::IoError> sha256_file(const std::filesystem::path& path, crypto::Sha256& digest,
                                      std::uint64_t n, const std::atomic<bool>* stop = nullptr);

// The digest of the whole file (its size as the metadata gives it when the
// hash starts) as 64 lower-case hexadecimal digits.
Result<std::string, platform::IoError> sha256_file_hex(const std::filesystem::path& path,
                                                       const std::atomic<bool>* stop = nullptr);

// sha256_file_hex on the blocking pool, for tasks. Dropping the wait
// (cancellation) stops the hash at its next buffer.
boost::asio::awaitable<Result<std::string, platform::IoError>> sha256_file_hex_async(
    std::filesystem::path path);

}  // namespace velnor::node::pool::models
