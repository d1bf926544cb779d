/*
 * Gives file access by name inside an open folder, refusing to write through links, pipes,
 * folders, special files or files with other hard links. A SafeDir holds one folder descriptor:
 * sub walks down by single names without following links, list enumerates entries, and file_size
 * and regular_size inspect names. An OutFile is opened under a SafeDir, checked against the very
 * file opened, then emptied or positioned at its end before write is called. An InFile serves
 * positioned reads through read_at, and stamp gives its size and modification time. Failures throw
 * std::system_error carrying the system's reason and the name, and refused kinds throw
 * EntryRefused.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

// errno is taken first because building the message can change it. The text reads "reason: 'path'
// (what)", without the parenthesis when `what` is empty: EACCES from fail("mkdir", "x") gives
// "Permission denied: 'x' (mkdir)".
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
    int e = errno;
    throw std::system_error(e, std::system_category(), std::string(std::strerror(e)) + ": '" + p.string() + "'" +
                                                           (what.empty() ? "" : " (" + what + ")"));
}

// What the receiver refuses to write into, in words; null for a regular file with a single link.
const char* refused_kind(const struct stat& st) {
    // The checks run in order and the first match names the kind, so a link is reported as a link
    // only when the stat did not follow it. A regular file with st_nlink of 2 yields "a file with
    // other hard links".
    if (S_ISLNK(st.st_mode)) return "a link";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "a special file";
    if (st.st_nlink > 1) return "a file with other hard links";
    return nullptr;
}

}  // namespace

// The descriptor held so far is closed before `o`'s is taken, and `o` is left at -1 so its
// destructor closes nothing. The self-check keeps a self-move from closing the descriptor it would
// keep.
SafeDir& SafeDir::operator=(SafeDir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

SafeDir::~SafeDir() {
    if (fd_ >= 0) ::close(fd_);
}

// The top folder may be reached through links, unlike the names given to sub. O_DIRECTORY makes
// anything other than a folder fail.
SafeDir SafeDir::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("", path);
    return SafeDir(fd);
}

// With `create`, EEXIST is tolerated, so an existing folder is reused and anything else at the
// name is caught by the open that follows. O_NOFOLLOW makes a final link fail with ELOOP or
// ENOTDIR, so fstatat checks that it really is a link before EntryRefused is thrown; every other
// failure goes through fail.
SafeDir SafeDir::sub(const std::string& name, bool create) const {
    if (create && ::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", name);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return SafeDir(fd);
    // A missing name that was not to be created gives a default SafeDir rather than an exception.
    if (errno == ENOENT && !create) return SafeDir();
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        throw EntryRefused("a link", name);
    fail("", name);
}

// Yields a second close-on-exec descriptor on the same folder; `rel` serves only in the error
// message.
SafeDir SafeDir::duplicate(const std::string& rel) const {
    SafeDir dir(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) fail("", rel);
    return dir;
}

// Returns -1 when the name cannot be looked at, a missing name included. Links are inspected, not
// followed, and anything other than a single-link regular file throws.
std::int64_t SafeDir::file_size(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (const char* kind = refused_kind(st)) throw EntryRefused(kind, name);
    return static_cast<std::int64_t>(st.st_size);
}

// Unlike file_size, this follows links and never throws: whatever is not a regular file, or cannot
// be looked at, gives -1.
std::int64_t SafeDir::regular_size(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::vector<SafeDir::Entry> SafeDir::list() const {
    std::vector<Entry> out;
    // The listing owns the descriptor it reads: a copy, from the start.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // A failure yields an empty list, the same as an empty folder.
    if (copy < 0) return out;
    // On success fdopendir takes over `copy` and closedir closes it, so fd_ stays open.
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return out;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        // Some file systems leave d_type unknown. The entry is then looked at without following
        // links, and one that vanished in the meantime is dropped; a link to a folder counts as no
        // folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            folder = S_ISDIR(st.st_mode);
        }
        out.push_back(Entry{std::string(name), folder});
    }
    ::closedir(dir);
    return out;
}

// Opened without O_TRUNC and checked before anything is emptied: a hard link's other names keep
// their data. O_NONBLOCK makes a pipe fail at once (ENXIO) instead of waiting for a reader.
// Positioned at the end rather than opened with O_APPEND, so data can be spliced in from a socket.
OutFile::OutFile(const SafeDir& dir, const std::string& name, bool append) : path_(name) {
    // The flags do not include O_EXCL, so an existing file is reused. New files get mode 0644,
    // less the umask.
    fd_ = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    // The name is looked at so that a refused kind is reported as such (a link fails with ELOOP, a
    // pipe with ENXIO). errno is restored so that any other case reports the open's own reason.
    if (fd_ < 0) {
        const int e = errno;
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            if (const char* kind = refused_kind(st)) throw EntryRefused(kind, name);
        errno = e;
        fail("", name);
    }
    // A constructor that throws runs no destructor: the descriptor is closed here.
    auto give_up = [&](auto&& raise) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        raise();
    };
    // fstat looks at the descriptor rather than the name, so the checks hold for the very file
    // that will be written, even if the name changed after the open.
    if (::fstat(fd_, &st) != 0) give_up([&] { fail("stat", name); });
    if (const char* kind = refused_kind(st)) give_up([&] { throw EntryRefused(kind, name); });
    // Not kept: splicing into a descriptor marked non-blocking would make the pipe side non-blocking.
    if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) give_up([&] { fail("fcntl", name); });
    // An empty file is left as is; a file being replaced is emptied only after every check has
    // passed.
    if (!append && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) give_up([&] { fail("truncate", name); });
    if (append && ::lseek(fd_, 0, SEEK_END) < 0) give_up([&] { fail("seek", name); });
}

// Loops over partial writes and retries EINTR: 10 bytes written as 4 and then 6 end the loop. A
// write of zero bytes is reported as EIO so the loop cannot spin.
void OutFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            fail("write", path_);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
}

// fd_ is cleared before the close, so a close that throws leaves the destructor nothing to close
// again.
void OutFile::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("close", path_);
}

// Unlike OutFile, this follows links and makes no check of the file's kind.
InFile::InFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("", path);
}

InFile::InFile(NativeFile dir_fd, const std::string& name) {
    fd_ = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("", name);
}

// The modification time is given in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
FileStamp InFile::stamp() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    return FileStamp{static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::size_t InFile::read_at(void* buf, std::size_t n, std::int64_t pos) { return platform::read_at(fd_, buf, n, pos); }

InFile::~InFile() {
    if (fd_ >= 0) ::close(fd_);
}

// pread neither uses nor moves the descriptor's offset. Fewer than `n` bytes come back only at end
// of file: asking 100 bytes where 60 remain returns 60.
std::size_t read_at(NativeFile file, void* buf, std::size_t n, std::int64_t pos) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(file, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(pos) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Like OutFile::write but on a bare descriptor: it retries EINTR and partial writes, and its error
// carries no name.
void write_all(NativeFile file, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(file, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category());
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace platform
