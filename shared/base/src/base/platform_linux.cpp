// Linux implementation of the platform layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"

namespace velnor::platform {

namespace {

// Sorts an errno into the portable kinds that callers branch on. EWOULDBLOCK and ENOTSUP need no
// cases of their own: on Linux they equal EAGAIN and EOPNOTSUPP, and a duplicate case would not
// compile. InvalidData, UnexpectedEof and WriteZero have no errno here, so they only arise through
// io_error.
IoErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        case ENOSPC:
        case EDQUOT:
            return IoErrorKind::StorageFull;
        case EROFS:
            return IoErrorKind::ReadOnlyFilesystem;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case ENOTEMPTY:
            return IoErrorKind::DirectoryNotEmpty;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        default:
            return IoErrorKind::Other;
    }
}

// Loops because write may take fewer bytes than asked: of 10 bytes it may take 4, then p moves on
// by 4 and left drops to 6. Empty input makes no system call and succeeds.
Status<IoError> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return Err(io_error_from_errno(errno));
        }
        // Without this check a descriptor that keeps taking nothing would spin the loop forever.
        if (n == 0)
            return Err(io_error(IoErrorKind::WriteZero, "write zero"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return Ok{};
}

// Returns a bare descriptor, or -1 with errno set. Callers must wrap the result at once and read
// errno before any other call can change it.
int open_for_write(const fs::path& path, Access access) {
    const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0 && access == Access::OwnerOnly) {
        // An existing file keeps its old mode through O_CREAT: tighten it.
        if (::fchmod(fd, 0600) != 0) {
            // close may overwrite errno, and the caller needs the reason fchmod failed.
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

}  // namespace

// The switch has no default, so a compiler with switch warnings on points out an enumerator added
// without a name. The return after it covers values outside the enum.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound:
            return "NotFound";
        case IoErrorKind::PermissionDenied:
            return "PermissionDenied";
        case IoErrorKind::AlreadyExists:
            return "AlreadyExists";
        case IoErrorKind::WouldBlock:
            return "WouldBlock";
        case IoErrorKind::InvalidInput:
            return "InvalidInput";
        case IoErrorKind::InvalidData:
            return "InvalidData";
        case IoErrorKind::TimedOut:
            return "TimedOut";
        case IoErrorKind::Interrupted:
            return "Interrupted";
        case IoErrorKind::Unsupported:
            return "Unsupported";
        case IoErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoErrorKind::OutOfMemory:
            return "OutOfMemory";
        case IoErrorKind::StorageFull:
            return "StorageFull";
        case IoErrorKind::BrokenPipe:
            return "BrokenPipe";
        case IoErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoErrorKind::ConnectionReset:
            return "ConnectionReset";
        case IoErrorKind::WriteZero:
            return "WriteZero";
        case IoErrorKind::ReadOnlyFilesystem:
            return "ReadOnlyFilesystem";
        case IoErrorKind::IsADirectory:
            return "IsADirectory";
        case IoErrorKind::NotADirectory:
            return "NotADirectory";
        case IoErrorKind::DirectoryNotEmpty:
            return "DirectoryNotEmpty";
        case IoErrorKind::Other:
            return "Other";
    }
    return "Other";
}

// Keeps the number as os_code, which is what makes display and diagnostic use their system-error
// forms.
IoError io_error_from_errno(int err) {
    return IoError{kind_of_errno(err), std::strerror(err), err};
}

// On Linux both standard categories carry errno values, so they can go through the errno table.
// The numbers of other categories mean something else, so only their text is kept and the kind
// becomes Other.
IoError io_error_from_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io_error_from_errno(ec.value());
    }
    return IoError{IoErrorKind::Other, ec.message(), std::nullopt};
}

IoError io_error(IoErrorKind kind, std::string message) {
    return IoError{kind, std::move(message), std::nullopt};
}

std::string display(const IoError& e) {
    if (e.os_code)
        return fmt::format("{} (os error {})", e.message, *e.os_code);
    return e.message;
}

// Doubled braces are fmt's escape for a literal brace. The presence of os_code, not the kind,
// picks between the two forms.
std::string diagnostic(const IoError& e) {
    if (e.os_code) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *e.os_code,
                           io_error_kind_name(e.kind), text::debug_quote(e.message));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(e.kind),
                       text::debug_quote(e.message));
}

// Copies the value, since the pointer from getenv may go stale once the environment changes. An
// unset variable and one that is not UTF-8 both give none; env_is_set tells them apart.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s))
        return std::nullopt;
    return s;
}

bool env_is_set(const char* name) {
    return std::getenv(name) != nullptr;
}

// An empty HOME counts as unset, because an empty path would silently turn paths joined to it into
// relative ones. The user database is not consulted.
std::optional<fs::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0')
        return std::nullopt;
    return fs::path(h);
}

fs::path home_or_current() {
    return home_dir().value_or(fs::path("."));
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0)
        return std::nullopt;
    // POSIX does not promise a terminator when the name is cut to fit, so the last byte is forced
    // to zero before the buffer is read as a string.
    buf[HOST_NAME_MAX] = '\0';
    std::string name(buf);
    if (!text::is_valid_utf8(name))
        return std::nullopt;
    return name;
}

// Safe to call repeatedly, as an empty object holds -1. The result of close is dropped here; code
// that must know whether its writes went through uses close_file or closes a released descriptor
// itself.
void OwnedFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

// Reads to the end in 64 KiB pieces. In the error returns below, errno is turned into an IoError
// before the destructor of fd closes the file, so that close cannot disturb it.
Result<std::string, IoError> read_file(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return Err(io_error_from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Err(io_error_from_errno(errno));
    // Opening a folder read-only succeeds on Linux, so it is turned away here with the error a
    // read would give.
    if (S_ISDIR(st.st_mode))
        return Err(io_error_from_errno(EISDIR));
    std::string out;
    // The size is only a hint for the allocation. Files under /proc report 0 yet have content, and
    // a file may grow meanwhile, so the loop relies on read returning 0 instead.
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err(io_error_from_errno(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<fs::path, IoError> make_private_dir(const fs::path& parent, std::string_view prefix) {
    // mkdtemp creates the folder with mode 0700 and fails when the name exists.
    std::string templ = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp overwrites the six trailing X characters in place, so templ holds the finished name
    // afterwards: prefix "job-" may become "job-a1B2c3". The parent must already exist.
    if (::mkdtemp(templ.data()) == nullptr)
        return Err(io_error_from_errno(errno));
    return fs::path(templ);
}

Status<IoError> write_file(const fs::path& path, std::string_view bytes, Access access) {
    OwnedFd fd(open_for_write(path, access));
    if (fd.get() < 0)
        return Err(io_error_from_errno(errno));
    if (auto r = write_all(fd.get(), bytes); !r)
        return r;
    // Closes by hand because a delayed write error may show up only here, and the destructor would
    // swallow it. release empties fd first, so the number is not closed a second time, when it
    // might already belong to another file.
    if (::close(fd.release()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

// O_EXCL guarantees a file made by this very call, so the mode given to open takes effect and no
// fchmod is needed, unlike in open_for_write. The umask can still clear bits of 0666.
Status<IoError> write_new_file(const fs::path& path, std::string_view bytes, Access access) {
    const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return Err(io_error_from_errno(errno));
    if (auto r = write_all(fd.get(), bytes); !r)
        return r;
    if (::close(fd.release()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

// A name without an extension gains one: "state" becomes "state.tmp". Targets that differ only in
// extension share a temporary file, as a.key and a.json both give a.tmp, so they must not be
// replaced at the same time.
fs::path temp_sibling(const fs::path& target) {
    fs::path tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

Status<IoError> replace_file_atomic(const fs::path& target, std::string_view bytes, Access access) {
    return replace_file_atomic_through(target, temp_sibling(target), bytes, access);
}

// The source is set to -1 so that its destructor does not unlock and close the descriptor that now
// belongs here.
LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // A lock already held by this object is given up before the new one is taken over. The
        // self-check above keeps a self-move from dropping its own lock.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    release();
}

// Unlocks explicitly before closing: flock belongs to the open file description, so a copy of the
// descriptor inherited by a forked child would otherwise keep the lock alive. The lock file itself
// stays on disk. Repeated calls do nothing.
void LockFile::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

// The lock sits on the open file description and not on the process, so a second attempt within
// the same process also conflicts. The file's content is never touched; only its existence
// matters.
Result<LockFile, IoError> try_lock_file(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return Err(io_error_from_errno(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // A held lock is an expected outcome, so it gets a plain message without an error number.
        // On this and the other failure path fd closes the file by itself.
        if (err == EWOULDBLOCK)
            return Err(io_error(IoErrorKind::WouldBlock, "the lock is held"));
        return Err(io_error_from_errno(err));
    }
    // Ownership moves from fd to the LockFile; closing the descriptor here would drop the lock
    // just taken.
    return LockFile(fd.release());
}

// O_NOFOLLOW covers the last component only. Links among the parent folders are still resolved.
Result<OwnedFd, IoError> open_read_no_follow(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return fd;
}

Result<OwnedFd, IoError> create_file_no_follow(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return fd;
}

// Masking drops the set-id and sticky bits: 04755 becomes 0755. Unlike the mode passed to open,
// this one is not reduced by the umask.
Status<IoError> set_file_mode(const OwnedFd& fd, unsigned mode) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 0777)) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

Status<IoError> set_folder_mode(const fs::path& path, unsigned mode) {
    // Opens first and changes the mode through the descriptor, so the folder that passed the
    // O_DIRECTORY and O_NOFOLLOW checks is the one changed, even if the path is renamed in
    // between. The caller needs read permission on the folder.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return set_file_mode(fd, mode);
}

Status<IoError> set_file_mtime(const OwnedFd& fd, std::int64_t secs) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; futimens otherwise sets both times.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(secs);
    times[1].tv_nsec = 0;
    if (::futimens(fd.get(), times) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

Result<OwnedFd, IoError> open_read_only(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return Err(io_error_from_errno(errno));
    return fd;
}

// read_at already retries short reads, so a smaller count can only mean the end of the file. The
// bytes read before that point remain in out. An empty out succeeds without reading.
Status<IoError> read_exact_at(const OwnedFd& file, std::uint64_t offset, std::span<char> out) {
    auto n = read_at(file, offset, out.data(), out.size());
    if (!n)
        return Err(n.error());
    if (*n < out.size())
        return Err(io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    return Ok{};
}

// Sockets, pipes and devices keep the default type Other.
Result<FileMetadata, IoError> file_metadata(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Err(io_error_from_errno(errno));
    FileMetadata m;
    if (S_ISREG(st.st_mode))
        m.type = FileType::Regular;
    else if (S_ISDIR(st.st_mode))
        m.type = FileType::Directory;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime_secs = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    return m;
}

// An existing name at link fails with AlreadyExists instead of being replaced. Two different
// volumes give EXDEV, which maps to Other. If existing is a symbolic link, Linux links the link
// itself and not its target.
Status<IoError> hard_link(const fs::path& existing, const fs::path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

Status<IoError> sync_file(const fs::path& path) {
    // fsync flushes the file's data whichever descriptor names it.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return Err(io_error_from_errno(errno));
    if (::fsync(fd.get()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

Result<OwnedFd, IoError> create_file_write(const fs::path& path, Access access) {
    OwnedFd fd(open_for_write(path, access));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return fd;
}

// Without O_TRUNC, content that the caller does not overwrite stays in place, including a longer
// old tail.
Result<OwnedFd, IoError> open_existing_for_write(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return fd;
}

Result<OwnedFd, IoError> open_append(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return Err(io_error_from_errno(errno));
    return fd;
}

// For a 120-byte file, 50 bytes asked at offset 100 first give 20, then pread at 120 gives 0 and
// the result is 20. A len of 0 returns 0 without touching the file or checking the offset.
Result<std::size_t, IoError> read_at(const OwnedFd& fd, std::uint64_t offset, char* buf,
                                     std::size_t len) {
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    std::size_t done = 0;
    while (done < len) {
        const std::uint64_t at = offset + done;
        // off_t is signed, so a larger value would turn negative in the cast below. The last
        // comparison catches offset + done wrapping around. The check repeats in each round
        // because at grows.
        if (offset > kMaxOffset || at > kMaxOffset || at < offset)
            return Err(io_error_from_errno(EINVAL));
        const ssize_t n = ::pread(fd.get(), buf + done, len - done, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err(io_error_from_errno(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status<IoError> write_all_to(const OwnedFd& fd, std::string_view bytes) {
    return write_all(fd.get(), bytes);
}

// Works like write_all but carries its own offset forward. Writing past the end leaves a gap that
// reads as zeros. Do not pass a descriptor from open_append: on Linux, pwrite to an O_APPEND file
// ignores the offset and appends.
Status<IoError> write_all_at(const OwnedFd& fd, std::string_view bytes, std::uint64_t offset) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Checked on each round since offset advances with the bytes written; beyond this limit
        // the cast to off_t would go negative.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return Err(io_error(IoErrorKind::InvalidInput, "offset out of range"));
        const ssize_t n = ::pwrite(fd.get(), p, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err(io_error_from_errno(errno));
        }
        if (n == 0)
            return Err(io_error(IoErrorKind::WriteZero, "write zero"));
        p += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return Ok{};
}

Status<IoError> sync_fd(const OwnedFd& fd) {
    if (::fsync(fd.get()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

// An empty descriptor counts as closed successfully. Otherwise fd is empty afterwards, whether or
// not an error is returned.
Status<IoError> close_file(OwnedFd& fd) {
    if (!fd)
        return Ok{};
    // The descriptor is gone after close whatever it returns: never retry it.
    if (::close(fd.release()) != 0)
        return Err(io_error_from_errno(errno));
    return Ok{};
}

// The target becomes a new file: it takes the mode of the temporary file, other hard links keep
// the old content, and a symbolic link at the target is itself replaced. A failure along the way
// can leave temp behind; the next call with the same temp truncates it.
Status<IoError> replace_file_atomic_through(const fs::path& target, const fs::path& temp,
                                            std::string_view bytes, Access access) {
    {
        OwnedFd fd(open_for_write(temp, access));
        if (fd.get() < 0)
            return Err(io_error_from_errno(errno));
        if (auto r = write_all(fd.get(), bytes); !r)
            return r;
        // Must come before the rename. Otherwise a crash could leave the target's name pointing at
        // a file whose data never reached the disk, with the old content already gone.
        if (::fsync(fd.get()) != 0)
            return Err(io_error_from_errno(errno));
        if (::close(fd.release()) != 0)
            return Err(io_error_from_errno(errno));
    }
    // rename swaps the name in one step, so a reader opening the target sees either the whole old
    // file or the whole new one.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return Err(io_error_from_errno(errno));
    // Make the rename itself durable. A folder that cannot be opened or
    // synced does not undo the replace, so failures here are not reported.
    fs::path dir = target.parent_path();
    // A bare name such as "state.key" has an empty parent path, which open would reject; its
    // folder is the current one.
    if (dir.empty())
        dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return Ok{};
}

std::vector<int> stop_signals() {
    return {SIGINT, SIGTERM};
}

namespace {
// The write end of the stop-signal pipe; only the handler reads it.
volatile sig_atomic_t stop_signal_write_fd = -1;

// Runs in signal context, so it is limited to async-signal-safe work: one write, no allocation, no
// locks and no logging. errno is put back because the interrupted code may be about to read it.
extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe already holds a pending stop; the byte may be dropped.
    [[maybe_unused]] const ssize_t n = ::write(stop_signal_write_fd, &byte, 1);
    errno = saved;
}
}  // namespace

// Turns signals into bytes on a pipe: the reader gets 2 for SIGINT or 15 for SIGTERM. The write
// end is deliberately kept open, since the handler may run at any later moment. A second call
// would redirect the handler to a new pipe and leave the first descriptor silent.
Result<OwnedFd, IoError> stop_signal_descriptor() {
    int fds[2];
    // Non-blocking matters on both ends: the handler must not hang on a full pipe, and an event
    // loop can drain the read end until EAGAIN.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return Err(io_error_from_errno(errno));
    // Set before the handlers are installed; a signal arriving in between would otherwise be
    // written to descriptor -1 and lost.
    stop_signal_write_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restarts many interrupted system calls, but poll and epoll_wait still return EINTR, so an
    // event loop has to expect that.
    action.sa_flags = SA_RESTART;
    for (int sig : stop_signals()) {
        if (::sigaction(sig, &action, nullptr) != 0)
            return Err(io_error_from_errno(errno));
    }
    return OwnedFd(fds[0]);
}

namespace {

// A field of a mounts line: octal escapes (\040 for a blank) undone.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs a backslash and three octal digits; anything else is copied as it stands. For \040
        // the sum is 0*64 + 4*8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '7' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            // With the loop's own step this passes all four characters. Output is not scanned
            // again, so \134040 gives a backslash followed by the text 040, and not a blank.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// File systems that hold no files of the user's.
bool is_pseudo_fs(std::string_view type) {
    // Names are matched whole. tmpfs and overlay are not listed, so such mounts are reported when
    // they have a size.
    static constexpr std::string_view kPseudo[] = {
        "proc",       "sysfs",    "devtmpfs",  "devpts",      "cgroup",   "cgroup2",
        "securityfs", "pstore",   "debugfs",   "tracefs",     "mqueue",   "hugetlbfs",
        "configfs",   "fusectl",  "bpf",       "binfmt_misc", "autofs",   "rpc_pipefs",
        "nsfs",       "efivarfs", "selinuxfs", "ramfs",       "squashfs", "iso9660",
    };
    for (auto p : kPseudo)
        if (type == p)
            return true;
    return false;
}

}  // namespace

// Best effort: an unreadable mount table gives an empty list, and a mount that cannot be queried
// is skipped. Mounts are not merged, so a volume mounted in two places appears twice and adding up
// the sizes would count it twice.
std::vector<DiskInfo> list_disks() {
    std::vector<DiskInfo> disks;
    auto text = read_file("/proc/self/mounts");
    if (!text)
        return disks;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        // device mount-point type options dump pass
        std::string_view fields[3];
        std::size_t n = 0;
        std::size_t pos = 0;
        // Stops after three fields: "/dev/sda1 /data ext4 rw 0 0" gives the device, "/data" and
        // "ext4". Splitting on blanks works because blanks inside a field are written as \040,
        // which is why unescaping has to wait until afterwards.
        while (n < 3 && pos < line.size()) {
            const std::size_t sp = line.find(' ', pos);
            // When no blank follows, sp is npos and the oversized length is cut to the end of the
            // line.
            fields[n++] = line.substr(pos, sp - pos);
            if (sp == std::string_view::npos)
                break;
            pos = sp + 1;
        }
        if (n < 3 || is_pseudo_fs(fields[2]))
            continue;
        const std::string mount = unescape_mount_field(fields[1]);
        struct statvfs vfs {};
        if (::statvfs(mount.c_str(), &vfs) != 0)
            continue;
        // Block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4096000
        // bytes. Widening first keeps the product in 64 bits.
        const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        // Drops file systems that report no capacity, including pseudo ones the name list does not
        // know.
        if (total == 0)
            continue;
        disks.push_back(DiskInfo{fs::path(mount), total,
                                 static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize});
    }
    return disks;
}

// ---- Power source and memory -------------------------------------------------

namespace {

// Attribute files under /sys end in a newline, which would defeat the exact comparisons below. An
// unreadable file gives none, which equals no expected value.
std::optional<std::string> read_trimmed(const fs::path& path) {
    auto content = read_file(path);
    if (!content) {
        return std::nullopt;
    }
    return std::string(text::trim_ascii(*content));
}

}  // namespace

// Collects two facts over all supplies and combines them at the end, so the folder order does not
// matter. A missing power_supply folder sets ec, the loop never runs, and the machine counts as on
// mains.
PowerStatus read_power_status(const fs::path& sysfs_root) {
    PowerStatus status;
    bool external_online = false;
    bool battery_discharging = false;
    std::error_code ec;
    for (fs::directory_iterator it(sysfs_root / "class" / "power_supply", ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path supply = it->path();
        // Many supplies have no scope file; none differs from "Device", so those are still
        // counted.
        if (read_trimmed(supply / "scope") == std::optional<std::string>("Device")) {
            continue;  // a mouse's or a headset's battery says nothing of the machine
        }
        const auto type = read_trimmed(supply / "type");
        if (!type) {
            continue;
        }
        if (*type == "Battery") {
            battery_discharging =
                battery_discharging ||
                read_trimmed(supply / "status") == std::optional<std::string>("Discharging");
        } else {
            external_online = external_online ||
                              read_trimmed(supply / "online") == std::optional<std::string>("1");
        }
    }
    // An online adapter wins: with online 1 and the battery "Discharging", as under a weak
    // charger, the result is still mains. With online 0 and the same battery it is on battery.
    status.on_battery = !external_online && battery_discharging;
    status.low_power = read_trimmed(sysfs_root / "firmware" / "acpi" / "platform_profile") ==
                       std::optional<std::string>("low-power");
    return status;
}

std::optional<MemoryStatus> read_memory_status(const fs::path& proc_root) {
    auto content = read_file(proc_root / "meminfo");
    if (!content) {
        return std::nullopt;
    }
    const auto total = sysinfo::meminfo_bytes(*content, "MemTotal");
    auto available = sysinfo::meminfo_bytes(*content, "MemAvailable");
    if (!available) {
        // MemFree leaves out cache the kernel could reclaim, so this fallback tends to understate
        // what is available.
        available = sysinfo::meminfo_bytes(*content, "MemFree");
    }
    // Both figures are required; a half-filled result would show a made-up zero for the other.
    if (!total || !available) {
        return std::nullopt;
    }
    return MemoryStatus{*total, *available};
}

}  // namespace velnor::platform
