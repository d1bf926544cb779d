// Manifest of a local file or folder, in sending order. Kept small, since a folder may hold hundreds
// of thousands of files: the full path is derived.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

namespace app {

struct FileEntry {
    std::string rel;  // as offered: components joined by "/"
    std::int64_t size = 0;
    std::string tid;
    std::string local_rel;  // the path below the folder where it differs from `rel` (a "\\" in a name)
};

struct Manifest {
    std::string root;
    bool is_folder = false;
    std::filesystem::path base;  // the folder sent, or the file itself
    // A deque: a hundred thousand entries grow without being copied to ever larger blocks.
    std::deque<FileEntry> files;
};

// A file, or a folder's regular files (links followed, links to folders not entered; unreadable
// folders passed over): files first by code point, then subfolders.
Manifest _build_manifest(const std::filesystem::path& path);

}  // namespace app
