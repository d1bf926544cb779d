// Building the manifest: the folder is listed relative to open folders, in sending order.
#include "app/manifest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "core/names.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// Lists the folder held open as `dir` into `out`: files first, by code point (UTF-8 byte order is
// code point order), then subfolders in the order the file system lists them. Links to folders are
// not entered; unreadable folders are passed over. Everything is reached relative to its open folder,
// so no file's whole path is resolved, and the listing's own file types spare a look-up for every
// folder entry.
// The first folder with two or more subfolders (`split`) shares them between two walkers, one on
// this thread, one on a helper: listing and sizing thousands of files is system-call bound, and the
// other core is idle meanwhile. Their lists join in the subfolders' order, so the result is the same.
void walk(const platform::SafeDir& dir, const std::string& rel_prefix, const std::string& root,
          std::deque<FileEntry>& out, bool split = false) {
    std::vector<std::string> files;
    std::vector<std::string> subdirs;
    for (auto& e : dir.list()) (e.folder ? subdirs : files).push_back(std::move(e.name));
    std::sort(files.begin(), files.end());
    for (const std::string& name : files) {
        // Links are followed here: what is not a regular file then (a link to a folder, a broken
        // link, a device) is skipped.
        const std::int64_t size = dir.regular_size(name);
        if (size < 0) continue;
        FileEntry fe{rel_prefix + name, size, "", ""};
        if (fe.rel.find('\\') != std::string::npos) {
            fe.local_rel = fe.rel;
            std::replace(fe.rel.begin(), fe.rel.end(), '\\', '/');
        }
        fe.tid = core::transfer_id(root + "/" + fe.rel, fe.size);
        out.push_back(std::move(fe));
    }
    auto walk_sub = [&](const std::string& name, std::deque<FileEntry>& into, bool split_below) {
        platform::SafeDir sub;
        try {
            sub = dir.sub(name, false);
        } catch (const std::exception&) {
            return;  // unreadable, or a link put there since the listing
        }
        if (sub.valid()) walk(sub, rel_prefix + name + "/", root, into, split_below);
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
        m.root = platform::utf8_of(path.filename());
        m.is_folder = false;
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        m.files.push_back(FileEntry{m.root, size, core::transfer_id(m.root, size), ""});
        return m;
    }
    fs::path trimmed = path;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    m.root = platform::utf8_of(trimmed.filename());
    if (m.root.empty() || m.root == "." || m.root == "..")
        m.root = platform::utf8_of(fs::weakly_canonical(trimmed).filename());
    if (m.root.empty()) m.root = "klasor";
    m.is_folder = true;
    // An unreadable folder lists nothing, and is then sent as an empty folder would be: refused.
    platform::SafeDir top;
    try {
        top = platform::SafeDir::open(path);
    } catch (const std::exception&) {
        return m;
    }
    walk(top, "", m.root, m.files, true);
    return m;
}

}  // namespace app
