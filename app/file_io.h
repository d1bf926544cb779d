// Plain file access for transfer data: descriptors, so data goes from the socket to the disk (and
// from the disk to the socket) without extra buffering, and failures carry the system's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace app {

class OutFile {
public:
    // Opens for appending (`append`) or creates anew, emptying what was there.
    OutFile(const std::filesystem::path& path, bool append);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write_all(const char* data, std::size_t n);
    void close();  // reports a failed close (delayed write errors)

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

class InFile {
public:
    explicit InFile(const std::filesystem::path& path);
    ~InFile();
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Renames `from` to `to` only if nothing exists at `to`; false (and nothing changed) when something does.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Length of the regular file at `p`, or -1 when there is none.
std::int64_t regular_file_size(const std::filesystem::path& p);

}  // namespace app
