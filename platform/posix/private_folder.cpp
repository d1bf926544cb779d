#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t OTHERS = S_IRWXG | S_IRWXO;

}  // namespace

bool is_private_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & OTHERS) == 0;
}

std::optional<fs::path> make_private_folder(const fs::path& path) {
    // Whatever is found (or made, or left by a race) is looked at again before it is trusted:
    // a missing folder is made, then checked; a file of ours is removed, then the folder made.
    for (int step = 0; step < 3; ++step) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::nullopt;
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
            continue;
        }
        if (st.st_uid != ::geteuid()) return std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            // Ours, so nobody else can replace it between the look and the change.
            if ((st.st_mode & OTHERS) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
            return path;
        }
        if (::unlink(path.c_str()) != 0) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> first_private_folder(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates)
        if (auto folder = make_private_folder(c)) return folder;
    return std::nullopt;
}

}  // namespace platform
