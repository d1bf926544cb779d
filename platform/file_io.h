// Plain file access for transfer data: the system's own handles, so data goes from the socket to the
// disk (and from the disk to the socket) without extra buffering, and failures carry the system's
// own words. Files are always binary (no newline translation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/native.h"

namespace platform {

// Something at a name where the receiver keeps partial data that it will not write into: a link, a
// pipe, a device, a folder, or a file with other hard links (whose data lives elsewhere too).
struct EntryRefused : std::runtime_error {
    EntryRefused(const std::string& what, const std::string& name)
        : std::runtime_error("Refused " + what + " at '" + name + "'") {}
};

// A folder held open. Names below it are reached through it without following links (openat with
// O_NOFOLLOW; on Windows, relative opens that refuse reparse points: links and junctions), so a link
// planted at a hidden name, or anywhere under a staging folder, cannot send a transfer's writes
// outside the receive folder, however it races with us.
class SafeDir {
public:
    SafeDir() = default;
    SafeDir(SafeDir&& o) noexcept : fd_(o.fd_) { o.fd_ = INVALID_FILE; }
    SafeDir& operator=(SafeDir&& o) noexcept;
    ~SafeDir();
    // The receive folder itself (the user chose it; a link there is followed).
    static SafeDir open(const std::filesystem::path& path);
    // The folder `name` inside this one, made when missing and `create`; an empty SafeDir when it is
    // missing and not to be made. EntryRefused when `name` is a link, std::system_error otherwise.
    SafeDir sub(const std::string& name, bool create) const;
    // The folder at the relative path `rel` (components separated by "/"), same rules.
    SafeDir sub_path(const std::string& rel, bool create) const;
    // Length of the file `name` here, -1 when there is none; EntryRefused when it is anything but a
    // regular file with a single link.
    std::int64_t file_size(const std::string& name) const;
    // Length of the regular file `name` here, links followed; -1 when it is missing or anything else
    // (a folder, a device, a broken link).
    std::int64_t regular_size(const std::string& name) const;
    // One entry of a listing: its name, and whether it is a folder itself (a link to one is not).
    struct Entry {
        std::string name;
        bool folder = false;
    };
    // The entries here ("." and ".." left out) in the order the file system lists them, with the types
    // the listing tells; empty when the folder cannot be read.
    std::vector<Entry> list() const;
    bool valid() const { return fd_ != INVALID_FILE; }
    NativeFile fd() const { return fd_; }

private:
    explicit SafeDir(NativeFile fd) : fd_(fd) {}
    // A second handle on this same folder; std::system_error naming `rel` (what it was wanted for)
    // when the system gives none.
    SafeDir duplicate(const std::string& rel) const;
    NativeFile fd_ = INVALID_FILE;
};

class OutFile {
public:
    // The file `name` inside `dir`, only when it is (or is made) a regular file with a single link,
    // else EntryRefused; never blocks on a pipe. Positioned at its end (`append`) or emptied.
    OutFile(const SafeDir& dir, const std::string& name, bool append);
    NativeFile fd() const { return fd_; }
    // All of `data` at the file's position; throws with the system's words (a full disk).
    void write(const char* data, std::size_t n);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void close();  // reports a failed close (delayed write errors)

private:
    NativeFile fd_ = INVALID_FILE;
    std::filesystem::path path_;
};

// What tells a file that was written to from one that was not, without reading it.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // its last write
    bool operator==(const FileStamp&) const = default;
};

class InFile {
public:
    explicit InFile(const std::filesystem::path& path);
    // The file `name` in the open folder `dir_fd` (links followed, as with a path): a folder of many
    // files is read without resolving the whole path for each one.
    InFile(NativeFile dir_fd, const std::string& name);
    ~InFile();
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    NativeFile fd() const { return fd_; }
    FileStamp stamp() const;
    // Up to n bytes from `pos`; fewer only at the end of the file.
    std::size_t read_at(void* buf, std::size_t n, std::int64_t pos);

private:
    NativeFile fd_ = INVALID_FILE;
};

// Up to n bytes of the open file from `pos`, fewer only at its end; throws std::system_error.
std::size_t read_at(NativeFile file, void* buf, std::size_t n, std::int64_t pos);
// All n bytes at the open file's position; throws std::system_error (a full disk).
void write_all(NativeFile file, const void* data, std::size_t n);

}  // namespace platform
