// What the Win32 half shares: UTF-8 <-> UTF-16 for the wide API, and the system's words for an error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's message for a Win32 error code, without its trailing line break.
std::string error_text(DWORD code);

// A std::system_error for `code` whose text is the system's message, then `context` when given.
[[noreturn]] void throw_error(DWORD code, const std::string& context = {});

}  // namespace platform::win32
