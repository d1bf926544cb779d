/*
 * Windows half of file_io.h: a SafeDir holds a folder handle, and every name below it goes through
 * open_relative, which takes one path component only. sub walks down one folder at a time, list
 * reads a folder's entries, and OutFile and InFile open files against a held folder's handle.
 * refused_kind is the shared check that turns a link, folder, device or multiply linked file into
 * EntryRefused before anything is emptied or written. read_at and write_all loop positioned reads
 * and whole writes over any length in chunks a DWORD can count.
 */
#include "platform/file_io.h"

#include <winternl.h>

#include <limits>

#include "platform/win32/win32.h"

// Names below a held folder are opened relative to its handle (NtCreateFile with a root directory, the
// Windows form of openat) and with FILE_OPEN_REPARSE_POINT, so a link or junction is opened as itself
// and refused instead of followed. Junctions need no privilege on Windows, so the threat is real.
// A handle names the folder itself, not its path, so renaming a held folder (or one above it) does
// not redirect what is opened through it; as on POSIX, held folders and open files may be renamed.

namespace platform {

namespace {

using win32::widen;

// Copies the bytes of u8string into a std::string so the path can join error text whatever
// character type u8string yields.
std::string utf8(const std::filesystem::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

[[noreturn]] void fail(DWORD code, const std::string& what, const std::string& name) {
    // Name "a.txt" with what "truncate" reads "'a.txt' (truncate)"; an empty what leaves
    // "'a.txt'".
    win32::throw_error(code, "'" + name + "'" + (what.empty() ? "" : " (" + what + ")"));
}

// NtCreateFile relative to `dir`; on failure INVALID_HANDLE_VALUE with the Win32 error in `error`.
HANDLE open_relative(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, DWORD& error) {
    std::wstring wide = widen(name);
    // A separator, "." or ".." would reach outside the held folder and an empty name would open
    // the folder itself, so they fail as ERROR_INVALID_NAME before any system call.
    if (wide.empty() || wide.find_first_of(L"/\\") != std::wstring::npos || wide == L"." || wide == L"..") {
        error = ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING uname;
    uname.Buffer = wide.data();
    // UNICODE_STRING lengths count bytes: a five-character name gives 10.
    uname.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    uname.MaximumLength = uname.Length;
    OBJECT_ATTRIBUTES attrs;
    // Case-insensitive like Win32 names; `dir` as root makes the name relative to that handle.
    InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT gives a synchronous handle, which ReadFile and
    // WriteFile below use without waiting on events.
    const NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Negative NTSTATUS values are failures; converted to Win32 codes so callers can test
    // ERROR_FILE_NOT_FOUND and the like.
    if (st < 0) {
        error = RtlNtStatusToDosError(st);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Other handles may read, write, rename or delete an open file, as on POSIX.
constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the receiver refuses to write into, in words; null for a regular file with a single link.
const char* refused_kind(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    if (!GetFileInformationByHandle(h, &info)) return "a special file";
    // The reparse test comes before the folder test because a junction carries the directory
    // attribute too and must be named a link.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
    if (GetFileType(h) != FILE_TYPE_DISK) return "a special file";
    // A second hard link means writing here would change data seen under another name.
    if (info.nNumberOfLinks > 1) return "a file with other hard links";
    return nullptr;
}

// True when `name` in `dir` is a link or junction (any reparse point).
bool is_link(HANDLE dir, const std::string& name) {
    DWORD error = 0;
    const HANDLE h = open_relative(dir, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, error);
    // A name that cannot be opened at all counts as no link, so the caller's own error stands.
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool link = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);
    return link;
}

std::int64_t file_length(const BY_HANDLE_FILE_INFORMATION& info) {
    // High half 1 and low half 16 give 4294967312.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

}  // namespace

SafeDir& SafeDir::operator=(SafeDir&& o) noexcept {
    if (this != &o) {
        if (fd_ != INVALID_FILE) CloseHandle(fd_);
        fd_ = o.fd_;
        o.fd_ = INVALID_FILE;
    }
    return *this;
}

SafeDir::~SafeDir() {
    if (fd_ != INVALID_FILE) CloseHandle(fd_);
}

SafeDir SafeDir::open(const std::filesystem::path& path) {
    // The full path is followed as the system resolves it; FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a folder.
    const HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "", utf8(path));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        fail(ERROR_DIRECTORY, "", utf8(path));
    }
    return SafeDir(h);
}

SafeDir SafeDir::sub(const std::string& name, bool create) const {
    DWORD error = 0;
    // FILE_DIRECTORY_FILE makes anything but a folder fail with ERROR_DIRECTORY; FILE_OPEN_IF
    // creates a missing one.
    const HANDLE h = open_relative(fd_, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                   create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                                   error);
    if (h == INVALID_HANDLE_VALUE) {
        // Without `create`, absence is an empty SafeDir rather than an error.
        if (!create && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return SafeDir();
        // A link that is not a folder fails the folder requirement; that case is named a link
        // rather than a generic error.
        if (error == ERROR_DIRECTORY && is_link(fd_, name)) throw EntryRefused("a link", name);
        fail(error, "", name);
    }
    // Wrapped before the checks so the handle closes when fail or throw leaves.
    SafeDir dir(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) fail(GetLastError(), "stat", name);
    // Opened as itself, a junction looks like a folder; only this attribute gives it away.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw EntryRefused("a link", name);
    return dir;
}

SafeDir SafeDir::duplicate(const std::string& rel) const {
    HANDLE copy = INVALID_HANDLE_VALUE;
    // `rel` only names the folder in the error; the copy keeps the same access and is not
    // inheritable.
    if (!DuplicateHandle(GetCurrentProcess(), fd_, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        fail(GetLastError(), "", rel);
    return SafeDir(copy);
}

std::int64_t SafeDir::file_size(const std::string& name) const {
    DWORD error = 0;
    const HANDLE h = open_relative(fd_, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, error);
    // Missing or unopenable gives -1; something there but unfit throws instead.
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    const char* kind = refused_kind(h, info);
    CloseHandle(h);
    if (kind) throw EntryRefused(kind, name);
    return file_length(info);
}

std::int64_t SafeDir::regular_size(const std::string& name) const {
    DWORD error = 0;
    // Unlike file_size, links are followed and hard links allowed; anything but a disk file gives
    // -1 without throwing.
    const HANDLE h = open_relative(fd_, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, 0, error);
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                         GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return regular ? file_length(info) : -1;
}

std::vector<SafeDir::Entry> SafeDir::list() const {
    std::vector<Entry> out;
    // Read in blocks of entries; the first request starts the listing from its beginning.
    alignas(8) char buf[64 * 1024];
    // A failed call, including the one that reports no more entries, ends the listing.
    for (auto kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(fd_, kind, buf, sizeof buf); kind = FileIdBothDirectoryInfo) {
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
            // FileName has no terminating null; its length is in bytes.
            const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                out.push_back(Entry{win32::narrow(name), (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                                             !(e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)});
            // NextEntryOffset counts from the current entry; zero marks the last one in this
            // block.
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
    return out;
}

// Opened without truncating and checked before anything is emptied: a hard link's other names keep
// their data. Positioned at the end rather than opened for appending, like the POSIX half.
OutFile::OutFile(const SafeDir& dir, const std::string& name, bool append) : path_(widen(name)) {
    DWORD error = 0;
    // A missing file is created; FILE_NON_DIRECTORY_FILE and FILE_OPEN_REPARSE_POINT keep a folder
    // or a link from being opened as the target.
    fd_ = open_relative(dir.fd(), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN_IF,
                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
    if (fd_ == INVALID_FILE) {
        (void)dir.file_size(name);  // names what is there when it is refused
        fail(error, "", name);
    }
    // The constructor is leaving by exception, so no destructor runs: give_up closes the handle
    // first.
    auto give_up = [&](auto&& raise) {
        CloseHandle(fd_);
        fd_ = INVALID_FILE;
        raise();
    };
    BY_HANDLE_FILE_INFORMATION info;
    if (const char* kind = refused_kind(fd_, info)) give_up([&] { throw EntryRefused(kind, name); });
    LARGE_INTEGER zero{};
    // A 300-byte file not opened for appending gets its pointer set to 0 and its end cut there; an
    // empty one is left alone.
    if (!append && file_length(info) > 0 &&
        !(SetFilePointerEx(fd_, zero, nullptr, FILE_BEGIN) && SetEndOfFile(fd_))) {
        const DWORD e = GetLastError();
        give_up([&] { fail(e, "truncate", name); });
    }
    // Writes start at the length seen now.
    if (append && !SetFilePointerEx(fd_, zero, nullptr, FILE_END)) {
        const DWORD e = GetLastError();
        give_up([&] { fail(e, "seek", name); });
    }
}

// write_all loops until every byte is written or throws.
void OutFile::write(const char* data, std::size_t n) { write_all(fd_, data, n); }

OutFile::~OutFile() {
    if (fd_ != INVALID_FILE) CloseHandle(fd_);
}

void OutFile::close() {
    if (fd_ == INVALID_FILE) return;
    // Cleared before CloseHandle, so a failed close throws without the destructor closing it
    // again.
    const HANDLE h = fd_;
    fd_ = INVALID_FILE;
    if (!CloseHandle(h)) fail(GetLastError(), "close", utf8(path_));
}

InFile::InFile(const std::filesystem::path& path) {
    fd_ = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fd_ == INVALID_FILE) fail(GetLastError(), "", utf8(path));
}

InFile::InFile(NativeFile dir_fd, const std::string& name) {
    DWORD error = 0;
    // FILE_NON_DIRECTORY_FILE refuses a folder; without FILE_OPEN_REPARSE_POINT a link here is
    // followed.
    fd_ = open_relative(dir_fd, name, GENERIC_READ, SHARE_ALL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, error);
    if (fd_ == INVALID_FILE) fail(error, "", name);
}

FileStamp InFile::stamp() const {
    // Size and last write time come from the open handle, not from a path.
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(fd_, FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(fd_, &size))
        win32::throw_error(GetLastError(), "stat");
    // 100-nanosecond ticks since 1601; only differences and equality matter here.
    return FileStamp{static_cast<std::int64_t>(size.QuadPart),
                     static_cast<std::int64_t>(basic.LastWriteTime.QuadPart) * 100};
}

std::size_t InFile::read_at(void* buf, std::size_t n, std::int64_t pos) { return platform::read_at(fd_, buf, n, pos); }

InFile::~InFile() {
    if (fd_ != INVALID_FILE) CloseHandle(fd_);
}

std::size_t read_at(NativeFile file, void* buf, std::size_t n, std::int64_t pos) {
    std::size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        // pos 100 with 40 bytes already read asks at 140, split into low and high 32-bit halves.
        const auto offset = static_cast<std::uint64_t>(pos) + got;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD r = 0;
        // Each request stays under half of DWORD's range: a 5 GiB read goes in chunks just under 2
        // GiB.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(n - got, std::numeric_limits<DWORD>::max() / 2));
        if (!ReadFile(file, static_cast<char*>(buf) + got, want, &r, &at)) {
            const DWORD e = GetLastError();
            // Reading at or past the end reports ERROR_HANDLE_EOF; that, like a zero-byte read,
            // returns what was got so far.
            if (e == ERROR_HANDLE_EOF) break;
            win32::throw_error(e, "read");
        }
        if (r == 0) break;
        got += r;
    }
    return got;
}

void write_all(NativeFile file, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        DWORD w = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max() / 2));
        if (!WriteFile(file, p, want, &w, nullptr)) win32::throw_error(GetLastError());
        // A write that reports success with zero bytes would loop forever, so it is raised as a
        // write fault.
        if (w == 0) win32::throw_error(ERROR_WRITE_FAULT);
        p += w;
        n -= w;
    }
}

}  // namespace platform
