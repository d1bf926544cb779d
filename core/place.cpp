#include "core/place.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/names.h"

namespace core {

namespace {

[[noreturn]] void fail_rename(const std::filesystem::path& from) {
    const int e = errno;
    throw std::system_error(e, std::system_category(), std::string(std::strerror(e)) + ": '" + from.string() + "' (rename)");
}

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

std::filesystem::path place_no_replace(const std::filesystem::path& from, const std::filesystem::path& folder,
                                       const std::string& name) {
    for (;;) {
        const std::filesystem::path dest = unique_path(folder, name);
        if (rename_no_replace(from, dest)) return dest;
    }
}

}  // namespace core
