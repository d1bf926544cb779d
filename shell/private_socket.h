// Where the window's local socket may live and who may talk over it, without Qt: a folder that no
// other user can enter or plant anything in, and the user id of the process at the other end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace shell {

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

// The user id of the process at the other end of the connected local socket `fd`, as the system
// recorded it at connection time; absent when it cannot say.
std::optional<uid_t> peer_uid(int fd);

// True when the other end of `fd` runs as this process's user.
bool peer_is_same_user(int fd);

}  // namespace shell
