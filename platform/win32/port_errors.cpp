/*
 * Tells whether a bind error means the port is held: the portable in-use condition, or Winsock's
 * in-use and access-denied codes.
 */
#include "platform/port_errors.h"

#include <winsock2.h>

namespace platform {

bool port_taken(const std::error_code& ec) {
    if (ec == std::errc::address_in_use) return true;
    return ec.category() == std::system_category() && (ec.value() == WSAEADDRINUSE || ec.value() == WSAEACCES);
}

}  // namespace platform
