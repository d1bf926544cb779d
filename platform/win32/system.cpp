#include "platform/system.h"

#include "platform/win32/win32.h"

namespace platform {

std::string host_name() {
    wchar_t buf[256];
    DWORD n = sizeof buf / sizeof buf[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return win32::narrow(std::wstring_view(buf, n));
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
