#include "platform/system.h"

#include "platform/win32/win32.h"

#include <shellapi.h>  // after <windows.h>, which it needs

namespace platform {

std::string host_name() {
    wchar_t buf[256];
    DWORD n = sizeof buf / sizeof buf[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return win32::narrow(std::wstring_view(buf, n));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

std::string environment(const char* name) {
    const wchar_t* v = _wgetenv(win32::widen(name).c_str());
    return v ? win32::narrow(v) : "";
}

// Through the C runtime, which updates the system's copy too, so both getenv and child processes see it.
void set_environment(const char* name, const std::optional<std::string>& value) {
    _wputenv_s(win32::widen(name).c_str(), value ? win32::widen(*value).c_str() : L"");
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool process_alive(int pid) {
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

}  // namespace platform
