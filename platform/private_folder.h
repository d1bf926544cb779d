// Folders that no other user can enter or plant anything in, where a local socket may live. POSIX
// only: on Windows the window's local server is a named pipe, whose name is in no folder and whose
// access list keeps other users out (see user.h).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

// True when `path` is a folder itself (not a link to one), owned by this user, that nobody else
// may enter.
bool is_private_folder(const std::filesystem::path& path);

// Makes `path` such a folder: created with mode 0700 when missing; this user's folder that others
// could enter is closed to them; this user's file or link there (an earlier version's socket) gives
// way to the folder. Absent when another user owns what is there (it can be neither trusted nor
// removed), or when the folder cannot be made.
std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& path);

// The first of `candidates` that make_private_folder can make, if any.
std::optional<std::filesystem::path> first_private_folder(const std::vector<std::filesystem::path>& candidates);

}  // namespace platform
