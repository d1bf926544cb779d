// Plain file access for transfer data: descriptors, so data goes from the socket to the disk (and
// from the disk to the socket) without extra buffering, and failures carry the system's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace core {

// A link found where the receiver keeps partial data: refused, never written through.
struct LinkRefused : std::runtime_error {
    explicit LinkRefused(const std::string& name) : std::runtime_error("Refused a link at '" + name + "'") {}
};

// A folder held open by descriptor. Names below it are reached through it without following links
// (O_NOFOLLOW, openat), so a link planted at a hidden name, or anywhere under a staging folder,
// cannot send a transfer's writes outside the receive folder, however it races with us.
class SafeDir {
public:
    SafeDir() = default;
    SafeDir(SafeDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SafeDir& operator=(SafeDir&& o) noexcept;
    ~SafeDir();
    // The receive folder itself (the user chose it; a link there is followed).
    static SafeDir open(const std::filesystem::path& path);
    // The folder `name` inside this one, made when missing and `create`; an empty SafeDir when it is
    // missing and not to be made. LinkRefused when `name` is a link, std::system_error otherwise.
    SafeDir sub(const std::string& name, bool create) const;
    // The folder at the relative path `rel` (components separated by "/"), same rules.
    SafeDir sub_path(const std::string& rel, bool create) const;
    // Length of the regular file `name` here, -1 when there is none; LinkRefused when it is a link.
    std::int64_t file_size(const std::string& name) const;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    explicit SafeDir(int fd) : fd_(fd) {}
    int fd_ = -1;
};

class OutFile {
public:
    // The file `name` inside `dir`, never through a link (LinkRefused): positioned at its end
    // (`append`) or created anew, emptying what was there.
    OutFile(const SafeDir& dir, const std::string& name, bool append);
    int fd() const { return fd_; }
    // All of `data` at the file's position; throws with the system's words (a full disk).
    void write(const char* data, std::size_t n);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void close();  // reports a failed close (delayed write errors)

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

class InFile {
public:
    explicit InFile(const std::filesystem::path& path);
    // The file `name` in the open folder `dir_fd` (links followed, as with a path): a folder of many
    // files is read without resolving the whole path for each one.
    InFile(int dir_fd, const std::string& name);
    ~InFile();
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    int fd() const { return fd_; }
    // Up to n bytes from `pos`; fewer only at the end of the file.
    std::size_t read_at(void* buf, std::size_t n, std::int64_t pos);

private:
    int fd_ = -1;
};

}  // namespace core
