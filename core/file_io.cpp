/*
 * Wraps POSIX descriptors for folder walks that refuse links, and for plain file reads and writes.
 * SafeDir owns a directory descriptor and opens children relative to it with O_NOFOLLOW, so a
 * symbolic link at any step raises LinkRefused instead of being followed. OutFile opens its file
 * the same way inside such a folder, and each class closes its descriptor when destroyed.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace core {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
    // errno is copied first because strerror and the string building below may change it; the
    // message reads like "<strerror text>: 'a.bin' (write)".
    int e = errno;
    throw std::system_error(e, std::system_category(), std::string(std::strerror(e)) + ": '" + p.string() + "'" +
                                                           (what.empty() ? "" : " (" + what + ")"));
}

}  // namespace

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

SafeDir SafeDir::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("", path);
    return SafeDir(fd);
}

// EEXIST from mkdirat is ignored so that an existing entry is still opened. A link there makes
// openat fail with ELOOP or ENOTDIR, and fstatat without following confirms it is a link before
// LinkRefused is thrown. A missing entry without create gives an invalid SafeDir rather than an
// error.
SafeDir SafeDir::sub(const std::string& name, bool create) const {
    if (create && ::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", name);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return SafeDir(fd);
    if (errno == ENOENT && !create) return SafeDir();
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        throw LinkRefused(name);
    fail("", name);
}

SafeDir SafeDir::sub_path(const std::string& rel, bool create) const {
    // Works on a duplicate of this descriptor, so each step can replace dir without closing *this.
    // Empty parts are skipped: "a//b/" walks a, then b, and a leading slash does not make the path
    // absolute.
    SafeDir dir(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) fail("", rel);
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) {
            dir = dir.sub(rel.substr(start, end - start), create);
            if (!dir.valid()) return dir;
        }
        start = end + 1;
    }
    return dir;
}

std::int64_t SafeDir::file_size(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) throw LinkRefused(name);
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Positioned at the end rather than opened with O_APPEND, so data can be spliced in from a socket.
OutFile::OutFile(const SafeDir& dir, const std::string& name, bool append) : path_(name) {
    fd_ = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? 0 : O_TRUNC), 0644);
    if (fd_ < 0) {
        struct stat st;
        if (errno == ELOOP && ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw LinkRefused(name);
        fail("", name);
    }
    if (append && ::lseek(fd_, 0, SEEK_END) < 0) fail("seek", name);
}

void OutFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        // A write that returns zero is reported as EIO so that fail has an errno to describe;
        // partial writes advance the pointer and loop.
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

void OutFile::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor never closes it a second time, even when
    // close fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) fail("close", path_);
}

InFile::InFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("", path);
}

InFile::InFile(int dir_fd, const std::string& name) {
    fd_ = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("", name);
}

std::size_t InFile::read_at(void* buf, std::size_t n, std::int64_t pos) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(pos) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

InFile::~InFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace core
