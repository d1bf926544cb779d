#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win32/win32.h"

namespace platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

bool exists_error(DWORD e) { return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS; }

// Another handle is in the way for now: one without shared deletion, or a replaced file whose
// deletion is pending until its last reader closes it.
bool held_briefly(DWORD e) { return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION; }

}  // namespace

// MoveFileExW without MOVEFILE_REPLACE_EXISTING is an atomic no-replace rename.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD e = GetLastError();
    if (exists_error(e)) return false;
    const auto name = from.u8string();
    win32::throw_error(e, "'" + std::string(name.begin(), name.end()) + "' (rename)");
}

// The new file inherits the protection of its folder: under the user's own data folder (%APPDATA%),
// that is the user, the system and administrators only, which is what `owner_only` asks for.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view data, bool /*owner_only*/) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return exists_error(e) ? std::make_error_code(std::errc::file_exists) : std::error_code(static_cast<int>(e), std::system_category());
    }
    std::error_code ec;
    for (std::size_t done = 0; done < data.size();) {
        DWORD w = 0;
        if (!WriteFile(h, data.data() + done, static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30)), &w,
                       nullptr) || w == 0) {
            ec = last_error();
            break;
        }
        done += w;
    }
    if (!ec && !FlushFileBuffers(h)) ec = last_error();
    if (!CloseHandle(h) && !ec) ec = last_error();
    return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD e = GetLastError();
        if (!held_briefly(e) || attempt == 50) return {static_cast<int>(e), std::system_category()};
        Sleep(10);
    }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A folder is refused as "access denied" too: it is tried a few times and then not read.
        if (h == INVALID_HANDLE_VALUE && (!held_briefly(GetLastError()) || attempt == 20)) return std::nullopt;
        if (h == INVALID_HANDLE_VALUE) Sleep(5);
    }
    std::string out;
    char buf[65536];
    DWORD n = 0;
    bool ok;
    while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n > 0) out.append(buf, n);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return out;
}

std::FILE* open_new_file(const std::filesystem::path& path, std::error_code& ec) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        ec = exists_error(e) ? std::make_error_code(std::errc::file_exists)
                             : std::error_code(static_cast<int>(e), std::system_category());
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_BINARY | _O_WRONLY);
    std::FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) _close(fd);
        else CloseHandle(h);
        ec = std::make_error_code(std::errc::too_many_files_open);
        return nullptr;
    }
    ec.clear();
    return f;
}

NativeFile native_file(std::FILE* f) { return reinterpret_cast<NativeFile>(_get_osfhandle(_fileno(f))); }

std::error_code check_writable_folder(const std::filesystem::path& path) {
    // Windows decides by the folder's access list when a file is made; what can be seen beforehand is
    // a folder marked read-only or one that cannot be opened for adding files.
    const HANDLE h = CreateFileW(path.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
    CloseHandle(h);
    return {};
}

// A handle that may only append: each write lands at the end in one piece. The file inherits the
// protection of its folder, as write_new_file's do.
void append_to_file(const std::filesystem::path& path, std::string_view text) {
    const HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

FileLock::FileLock(const std::filesystem::path& path)
    : fd_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    OVERLAPPED whole{};
    if (fd_ != INVALID_FILE) LockFileEx(fd_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
}

FileLock::~FileLock() {
    if (fd_ != INVALID_FILE) CloseHandle(fd_);  // closing releases the lock
}

}  // namespace platform
