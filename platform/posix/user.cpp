/*
 * Identifies users by effective numeric uid as text, so a peer and this process compare as
 * strings.
 */
#include "platform/user.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::string user_id() { return std::to_string(::geteuid()); }

bool is_superuser() { return ::geteuid() == 0; }

std::optional<std::string> peer_user(std::intptr_t connection) {
    const int fd = static_cast<int>(connection);
#ifdef SO_PEERCRED
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // A credential record of the wrong length counts as unknown, not as uid 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return std::to_string(cred.uid);
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
    return std::to_string(uid);
#endif
}

// An unknown peer (nullopt) never equals a string, so it counts as another user.
bool peer_is_same_user(std::intptr_t connection) { return peer_user(connection) == user_id(); }

}  // namespace platform
