// The system's own types for an open file and a socket, as the platform layer hands them out.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeFile = void*;             // HANDLE
using NativeSocket = std::uintptr_t;  // SOCKET
// INVALID_HANDLE_VALUE, which <windows.h> defines as a cast that cannot be constexpr.
inline NativeFile const INVALID_FILE = reinterpret_cast<NativeFile>(static_cast<std::intptr_t>(-1));
#else
using NativeFile = int;
using NativeSocket = int;
inline constexpr NativeFile INVALID_FILE = -1;
#endif

}  // namespace platform
