// Whole-file operations by path: durable saves and renames that never replace what is there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/native.h"

namespace platform {

// Renames `from` to `to` only if nothing exists at `to`; false (and nothing changed) when something does.
// Throws std::system_error for any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the file `path` (failing with std::errc::file_exists when anything is there), writes `data`
// into it and waits until the system has it on the disk. `owner_only`: no one but this user may read
// it (mode 0600; on Windows, the inherited protection of the user's own data folder).
std::error_code write_new_file(const std::filesystem::path& path, std::string_view data, bool owner_only);

// Renames `from` over `to`, replacing a file there in one step; on the disk when it returns. (On
// Windows a program that holds `to` open without sharing its deletion refuses the rename; it is tried
// again for up to half a second, as such holders, indexers and virus scanners among them, are brief.)
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of the file `path`; nullopt when it cannot be opened or read (missing, a folder).
// On Windows the file is opened sharing its deletion, so a save that replaces it meanwhile is not
// refused, and an open that meets the old file on its way out is tried again for a moment.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the file `path` for writing in binary, failing (std::errc::file_exists) when anything is
// there. (The C library's "x" mode is not honoured everywhere: Windows' msvcrt ignores it.)
std::FILE* open_new_file(const std::filesystem::path& path, std::error_code& ec);

// The system's handle under a C stream, for writes that bypass its buffer (which must be empty).
NativeFile native_file(std::FILE* f);

// Whether this user may create entries in the folder `path`; the reason when not.
std::error_code check_writable_folder(const std::filesystem::path& path);

// Appends `text` to the file `path` (made when missing, readable by its owner only) in one write, so
// lines written by concurrent writers never interleave. Failures are ignored: for best-effort logs.
void append_to_file(const std::filesystem::path& path, std::string_view text);

// An exclusive lock on the file `path` (made when missing, readable by its owner only) that other
// processes taking it wait for: held from construction to destruction. Locks nothing when the file
// cannot be opened.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    NativeFile fd_ = INVALID_FILE;
};

}  // namespace platform
