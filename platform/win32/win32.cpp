#include "platform/win32/win32.h"

namespace platform::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
    return narrow(text);
}

void throw_error(DWORD code, const std::string& context) {
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            error_text(code) + (context.empty() ? "" : ": " + context));
}

}  // namespace platform::win32

// MinGW keeps thread_local objects in emulated TLS, which frees a thread's storage from a key
// destructor of its own, while libstdc++ runs the objects' destructors from another key's. winpthreads
// runs key destructors in the order the keys were made, and the storage's key is made at the first
// touch of any thread_local, before the first destructor is registered: every destructor would then
// read freed memory when its thread ends (a crash, or worse). Registering a destructor before anything
// else runs makes the destructors' key first.
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);

namespace {

[[gnu::constructor(101)]] void order_thread_exit_keys() { __cxa_thread_atexit([](void*) {}, nullptr, nullptr); }

}  // namespace
