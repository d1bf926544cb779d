/*
 * POSIX reports a port in use as EADDRINUSE, which std::errc::address_in_use matches.
 */
#include "platform/port_errors.h"

namespace platform {

bool port_taken(const std::error_code& ec) { return ec == std::errc::address_in_use; }

}  // namespace platform
