/*
 * Reports whether a stream is a console and, if so, switches that console to UTF-8 output with
 * escape sequences processed.
 */
#include "platform/terminal.h"

#include <io.h>

#include "platform/win32/win32.h"

namespace platform {

bool is_terminal(std::FILE* out) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

}  // namespace platform
