#include "platform/user.h"

#include <vector>

#include "platform/win32/win32.h"
// After <windows.h>, which it needs.
#include <sddl.h>

namespace platform {

namespace {

// The user of the process `process`, as its access token names it: the SID in text, or absent.
std::optional<std::string> process_user(HANDLE process, bool* local_system = nullptr) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    std::optional<std::string> user;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(sid, &text)) {
            user = win32::narrow(text);
            LocalFree(text);
        }
        if (local_system) *local_system = IsWellKnownSid(sid, WinLocalSystemSid);
    }
    CloseHandle(token);
    return user;
}

}  // namespace

std::string user_id() { return process_user(GetCurrentProcess()).value_or(""); }

bool is_superuser() {
    bool local_system = false;
    process_user(GetCurrentProcess(), &local_system);
    return local_system;
}

std::optional<std::string> peer_user(std::intptr_t connection) {
    const HANDLE pipe = reinterpret_cast<HANDLE>(connection);
    DWORD flags = 0;
    if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr)) return std::nullopt;
    ULONG pid = 0;
    const BOOL known = (flags & PIPE_SERVER_END) ? GetNamedPipeClientProcessId(pipe, &pid)
                                                 : GetNamedPipeServerProcessId(pipe, &pid);
    if (!known) return std::nullopt;
    // Another user's process may not be opened at all: then its user is not this one.
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    auto user = process_user(process);
    CloseHandle(process);
    return user;
}

bool peer_is_same_user(std::intptr_t connection) {
    const auto peer = peer_user(connection);
    return peer && *peer == user_id();
}

}  // namespace platform
