#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

[[noreturn]] void fail_rename(const std::filesystem::path& from) {
    const int e = errno;
    throw std::system_error(e, std::system_category(), std::string(std::strerror(e)) + ": '" + from.string() + "' (rename)");
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) fail_rename(from);
#endif
    // File systems without an atomic no-replace rename: test, then rename (callers in one process
    // hold a lock of their own, so only other programs can race with this).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) fail_rename(from);
    return true;
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view data, bool owner_only) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return last_error();
    // The umask cannot widen 0600, but fchmod makes the mode exact whatever the umask is.
    bool ok = !owner_only || ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const std::error_code ec = ok ? std::error_code() : last_error();
    if (::close(fd) != 0 && ok) return last_error();
    return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;  // a folder, or a read error
    return out;
}

std::FILE* open_new_file(const std::filesystem::path& path, std::error_code& ec) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (f) ec.clear();
    else ec.assign(errno ? errno : EIO, std::generic_category());
    return f;
}

NativeFile native_file(std::FILE* f) { return ::fileno(f); }

std::error_code check_writable_folder(const std::filesystem::path& path) {
    // Received files are created inside it, and entering it is needed for that too.
    if (::access(path.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
    return {};
}

void append_to_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

FileLock::FileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace platform
