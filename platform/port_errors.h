// What a failed bind of a listening port says about that port.
#pragma once

#include <system_error>

namespace platform {

// Whether `ec`, from binding a listening socket, means that another socket holds the port. Windows
// says so with its own Winsock numbers, which the standard library does not match to std::errc, and
// answers "access denied" for a port held exclusively (SO_EXCLUSIVEADDRUSE, as our listeners hold
// theirs) in some cases.
bool port_taken(const std::error_code& ec);

}  // namespace platform
