// The one place that talks to the operating system for files, folders, the
// environment, host facts and locks. Everything else goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::platform {

namespace fs = std::filesystem;

// ---- Errors from the system ------------------------------------------------

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    StorageFull,
    ReadOnlyFilesystem,
    IsADirectory,
    NotADirectory,
    DirectoryNotEmpty,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// An error of the operating system (with its error number) or one of our own
// with a kind and a text. Its display is the message; its diagnostic form
// names the kind and carries the message.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    std::optional<int> os_code;  // set for errors that came from the system
};

IoError io_error_from_errno(int err);
IoError io_error_from_code(const std::error_code& ec);
IoError io_error(IoErrorKind kind, std::string message);

// "No such file or directory (os error 2)", or the message of our own errors.
std::string display(const IoError& e);
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
// `Custom { kind: Other, error: "text" }`.
std::string diagnostic(const IoError& e);

// ---- Environment -------------------------------------------------------------

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// ---- Places and names --------------------------------------------------------

// The user's home folder ($HOME when set and not empty), if known.
std::optional<fs::path> home_dir();
// The home folder, or the current folder "." when it cannot be found.
fs::path home_or_current();
// The computer's host name as the system reports it, if it can.
std::optional<std::string> host_name();

// ---- Files -------------------------------------------------------------------

enum class Access {
    Default,    // the process's usual permissions (umask applies)
    OwnerOnly,  // read and write for the owner only, from the moment of creation
};

Result<std::string, IoError> read_file(const fs::path& path);

// Creates or truncates `path` and writes `bytes` with one plain write.
Status<IoError> write_file(const fs::path& path, std::string_view bytes,
                           Access access = Access::Default);

// The sibling used while a state file is replaced: the name with its
// extension replaced by "tmp" (identity.key -> identity.tmp).
fs::path temp_sibling(const fs::path& target);

// Replaces `target` atomically: writes the sibling temporary file, flushes it
// to the disk, closes it and renames it over the target. On failure the
// target keeps its old content.
Status<IoError> replace_file_atomic(const fs::path& target, std::string_view bytes,
                                    Access access = Access::Default);

// ---- Locks -------------------------------------------------------------------

// An exclusive advisory lock on a file, held until the object is destroyed.
class LockFile {
  public:
    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    bool held() const { return fd_ >= 0; }
    void release();

  private:
    friend Result<LockFile, IoError> try_lock_file(const fs::path& path);
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens (creating when missing) and locks `path` without waiting. When another
// process holds the lock the error kind is WouldBlock.
Result<LockFile, IoError> try_lock_file(const fs::path& path);

}  // namespace velnor::platform
