#include "platform/module.h"

#include <stdexcept>
#include <string>

#include "platform/win32/win32.h"

namespace fs = std::filesystem;

namespace platform {

fs::path executable_path() {
    // The name's length is not known beforehand: a buffer that came back full was too small.
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        buf.resize(buf.size() * 2);
    }
    return {};
}

// LOAD_WITH_ALTERED_SEARCH_PATH: the libraries the module needs (Qt's, shipped beside it) are found in
// its own folder before the system's.
Module::Module(const fs::path& path)
    : _handle(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    if (!_handle) throw std::runtime_error(win32::narrow(path.wstring()) + ": " + win32::error_text(GetLastError()));
}

void* Module::function(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(_handle), name));
}

}  // namespace platform
