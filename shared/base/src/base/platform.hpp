// The one place that talks to the operating system for files, folders, the
// environment, host facts, locks and signals. Everything else goes through
// here (child processes: base/platform_process.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    WriteZero,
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

// ---- This system --------------------------------------------------------------

// The operating system the program was built for, in lower case, as the hub
// is told it.
inline constexpr std::string_view kOsName = "linux";
// The suffix of executable files ("" here, ".exe" on Windows).
inline constexpr std::string_view kExeSuffix = "";

// ---- Environment -------------------------------------------------------------

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// True when the variable is set, whatever its value (empty or not UTF-8).
bool env_is_set(const char* name);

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

// An open descriptor of the node, closed when the object goes.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    void reset();
    int get() const { return fd_; }
    // Hands the descriptor to a new owner (an Asio descriptor object).
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

Result<std::string, IoError> read_file(const fs::path& path);

// Creates or truncates `path` and writes `bytes` with one plain write.
Status<IoError> write_file(const fs::path& path, std::string_view bytes,
                           Access access = Access::Default);

// Creates a new folder inside `parent` that only this user may enter, named
// `prefix` followed by random characters; creation is exclusive, so the
// folder is never one that someone else made first.
Result<fs::path, IoError> make_private_dir(const fs::path& parent, std::string_view prefix);
// Creates `path`, which must not exist yet (AlreadyExists otherwise, also
// for a dangling link), and writes `bytes`; the file has the mode of
// `access` from the moment it exists.
Status<IoError> write_new_file(const fs::path& path, std::string_view bytes,
                               Access access = Access::Default);

// The sibling used while a state file is replaced: the name with its
// extension replaced by "tmp" (identity.key -> identity.tmp).
fs::path temp_sibling(const fs::path& target);

// Replaces `target` atomically: writes the sibling temporary file, flushes it
// to the disk, closes it and renames it over the target. On failure the
// target keeps its old content.
Status<IoError> replace_file_atomic(const fs::path& target, std::string_view bytes,
                                    Access access = Access::Default);

// ---- Files unpacked from outside input ----------------------------------------
// None of these follows a symbolic link at the last component: a link there
// fails (ELOOP) instead of leading elsewhere.

// Opens `path` for reading.
Result<OwnedFd, IoError> open_read_no_follow(const fs::path& path);
// Creates or truncates `path` for writing, owner-only until set_file_mode.
Result<OwnedFd, IoError> create_file_no_follow(const fs::path& path);
// The permission bits of the open file (masked to 0777: no set-id bits).
Status<IoError> set_file_mode(const OwnedFd& fd, unsigned mode);
// The permission bits of a folder (masked to 0777).
Status<IoError> set_folder_mode(const fs::path& path, unsigned mode);
// The modification time of the open file, in seconds since 1970.
Status<IoError> set_file_mtime(const OwnedFd& fd, std::int64_t secs);

// ---- Reads at an offset ---------------------------------------------------------

// Opens `path` for reading only.
Result<OwnedFd, IoError> open_read_only(const fs::path& path);

// Fills `out` from byte `offset` of the open file. Positional: no shared file
// position moves, so readers of one descriptor do not disturb each other. A
// file that ends first gives UnexpectedEof "failed to fill whole buffer".
Status<IoError> read_exact_at(const OwnedFd& file, std::uint64_t offset, std::span<char> out);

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

// ---- File metadata, hard links, syncing and volumes ----------------------------

enum class FileType { Regular, Directory, Other };

struct FileMetadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    // Last modification in whole seconds since 1970-01-01 UTC; 0 when the
    // time is earlier.
    std::uint64_t mtime_secs = 0;
};

// The metadata of what `path` names, symbolic links followed.
Result<FileMetadata, IoError> file_metadata(const fs::path& path);

// Makes `link` a second name of the file `existing` (both on one volume).
Status<IoError> hard_link(const fs::path& existing, const fs::path& link);

// Flushes a file's data to the disk.
Status<IoError> sync_file(const fs::path& path);

// ---- Writing in place -------------------------------------------------------------

// Opens an existing file for writing only: neither created nor truncated.
Result<OwnedFd, IoError> open_existing_for_write(const fs::path& path);

// Opens `path` for appending, creating it when missing: every write lands at
// the end, also when another program appends too.
Result<OwnedFd, IoError> open_append(const fs::path& path);

// Writes all of `bytes` at `offset` of the file, whatever the descriptor's
// position. A write that takes no bytes fails with "write zero".
Status<IoError> write_all_at(const OwnedFd& fd, std::string_view bytes, std::uint64_t offset);

// Flushes the open file's data to the disk.
Status<IoError> sync_fd(const OwnedFd& fd);

// replace_file_atomic through a temporary file of the caller's choosing (a
// sibling of the target, so the rename stays on one volume).
Status<IoError> replace_file_atomic_through(const fs::path& target, const fs::path& temp,
                                            std::string_view bytes,
                                            Access access = Access::Default);

// ---- Reading and writing by position -------------------------------------------

// Creates or truncates `path` for writing.
Result<OwnedFd, IoError> create_file_write(const fs::path& path, Access access = Access::Default);

// Reads `len` bytes from `offset` into `buf`, stopping early only at the end
// of the file: the number of bytes read. The descriptor's position is left
// alone, so one descriptor serves reads at any offsets.
Result<std::size_t, IoError> read_at(const OwnedFd& fd, std::uint64_t offset, char* buf,
                                     std::size_t len);

// Writes all of `bytes` at the descriptor's position.
Status<IoError> write_all_to(const OwnedFd& fd, std::string_view bytes);

// Closes the descriptor and reports what the close says (a network or quota
// file system may report a failed write only here).
Status<IoError> close_file(OwnedFd& fd);

// One mounted volume: where it is mounted, its size and the bytes an
// unprivileged user may still write.
struct DiskInfo {
    fs::path mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// The machine's storage volumes, read afresh (pseudo file systems such as
// proc or cgroup left out), in the system's mount order.
std::vector<DiskInfo> list_disks();

// ---- Signals -----------------------------------------------------------------

// The signals that ask the node to stop: SIGINT (Ctrl+C) and SIGTERM.
std::vector<int> stop_signals();

// For a program whose event loop is not Asio's: from now on each stop signal
// writes one byte (the signal number) to the returned descriptor, which the
// event loop watches. Once per process.
Result<OwnedFd, IoError> stop_signal_descriptor();

// ---- Power source and memory -------------------------------------------------

struct PowerStatus {
    bool on_battery = false;  // the machine runs from its battery
    bool low_power = false;   // a low-power mode or battery saver is on
};

// One reading of the power source. On Linux, from `sysfs_root`
// ("/sys" on a real system): on battery when no external supply
// (class/power_supply entries other than batteries) is online and a system
// battery is discharging; peripherals' batteries (scope "Device") do not
// count, and a machine without a battery runs on mains. Low power when the
// platform profile (firmware/acpi/platform_profile) is "low-power". What
// cannot be read counts as normal.
PowerStatus read_power_status(const fs::path& sysfs_root = "/sys");

struct MemoryStatus {
    std::uint64_t total_bytes = 0;      // physical memory
    std::uint64_t available_bytes = 0;  // available to new work without swapping
};

// One fresh reading of the memory totals. On Linux, from the meminfo file of
// `proc_root` ("/proc" on a real system; MemFree when the kernel does not
// write MemAvailable); none when it cannot be read.
std::optional<MemoryStatus> read_memory_status(const fs::path& proc_root = "/proc");

}  // namespace velnor::platform
