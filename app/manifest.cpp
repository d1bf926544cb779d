// Building the manifest: the folder is listed relative to open folders, in sending order.
#include "app/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "core/names.h"
#include "core/scope_exit.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// Lists the folder open at `dir_fd` (and closes it) into `out`: files first, by code point (UTF-8
// byte order is code point order), then subfolders in the order the file system lists them. Links
// to folders are not entered; unreadable folders are passed over. Everything is reached relative to
// its open folder, so no file's whole path is resolved, and the listing's own file types spare a
// look-up for every folder entry.
// The first folder with two or more subfolders (`split`) shares them between two walkers, one on
// this thread, one on a helper: listing and sizing thousands of files is system-call bound, and the
// other core is idle meanwhile. Their lists join in the subfolders' order, so the result is the same.
void walk(int dir_fd, const std::string& rel_prefix, const std::string& root, std::deque<FileEntry>& out,
          bool split = false) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    core::ScopeExit close_dir([dir] { ::closedir(dir); });
    const int fd = ::dirfd(dir);
    std::vector<std::string> files;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
        }
        // Links and anything else are sized below, following links: what is not a regular file then
        // (a link to a folder, a broken link, a device) is skipped.
        (is_dir ? subdirs : files).emplace_back(name);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& name : files) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        FileEntry fe{rel_prefix + name, static_cast<std::int64_t>(st.st_size), "", ""};
        if (fe.rel.find('\\') != std::string::npos) {
            fe.local_rel = fe.rel;
            std::replace(fe.rel.begin(), fe.rel.end(), '\\', '/');
        }
        fe.tid = core::transfer_id(root + "/" + fe.rel, fe.size);
        out.push_back(std::move(fe));
    }
    auto walk_sub = [&](const std::string& name, std::deque<FileEntry>& into, bool split_below) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, rel_prefix + name + "/", root, into, split_below);
    };
    if (!split || subdirs.size() < 2) {
        for (const std::string& name : subdirs) walk_sub(name, out, split);
        return;
    }
    std::vector<std::deque<FileEntry>> parts(subdirs.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < subdirs.size();) walk_sub(subdirs[i], parts[i], false);
    };
    std::exception_ptr helper_failed;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                work();
            } catch (...) {
                helper_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: this one walks them all.
    }
    try {
        work();
    } catch (...) {
        if (helper.joinable()) helper.join();
        throw;
    }
    if (helper.joinable()) helper.join();
    if (helper_failed) std::rethrow_exception(helper_failed);
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
}

}  // namespace

Manifest _build_manifest(const fs::path& path) {
    Manifest m;
    m.base = path;
    if (fs::is_regular_file(path)) {
        m.root = path.filename().string();
        m.is_folder = false;
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        m.files.push_back(FileEntry{m.root, size, core::transfer_id(m.root, size), ""});
        return m;
    }
    fs::path trimmed = path;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    m.root = trimmed.filename().string();
    if (m.root.empty() || m.root == "." || m.root == "..") m.root = fs::weakly_canonical(trimmed).filename().string();
    if (m.root.empty()) m.root = "klasor";
    m.is_folder = true;
    // An unreadable folder lists nothing, and is then sent as an empty folder would be: refused.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
        walk(fd, "", m.root, m.files, true);
    return m;
}

}  // namespace app
