// Who this process runs as, and who runs at the other end of a local connection: the window's local
// socket takes links (addresses and PINs) only from its own user and hands them to no one else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// This process's user as text: the user id on POSIX ("1000"), the SID on Windows ("S-1-5-21-…").
std::string user_id();

// True for the system's all-powerful account: root on POSIX, LocalSystem on Windows.
bool is_superuser();

// The user (as user_id gives it) of the process at the other end of the connected local socket
// `connection`, as the system recorded it at connection time; absent when it cannot say.
// `connection` is the native handle QLocalSocket::socketDescriptor gives: a descriptor on POSIX; on
// Windows a named pipe's handle, either end. There, the window's pipe is made with Qt's
// UserAccessOption, whose access list admits this user only, so a server sees no other user's
// client; but whoever makes a pipe name first owns it, so a client checks the server all the same:
// the pipe's other process (GetNamedPipeServerProcessId / ...ClientProcessId) and its token's user.
std::optional<std::string> peer_user(std::intptr_t connection);

// True when the other end of `connection` runs as this process's user.
bool peer_is_same_user(std::intptr_t connection);

}  // namespace platform
