// Something other than a receiver's own file, planted at a name the receiver will write to: a pipe
// (a writer waits for a reader for ever), a hard link to a victim file (the data would land in it
// too), or a listening local socket. Removed again when it goes out of scope.
#pragma once

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test {

class Planted {
public:
    // `kind` is "pipe", "hard link" (to `victim`) or "socket"; throws when it cannot be made.
    Planted(const std::string& kind, const std::filesystem::path& at, const std::filesystem::path& victim) : at_(at) {
#ifdef _WIN32  // hard links only: Windows has no pipes or local sockets at a name in a folder
        if (kind != "hard link") throw std::invalid_argument("cannot plant a " + kind + " here");
        std::filesystem::create_hard_link(victim, at);
#else
        if (kind == "pipe") {
            if (::mkfifo(at.c_str(), 0644) != 0) throw std::system_error(errno, std::system_category(), "mkfifo");
        } else if (kind == "hard link") {
            std::filesystem::create_hard_link(victim, at);
        } else {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                const int err = errno;
                if (fd_ >= 0) ::close(fd_);
                throw std::system_error(err, std::system_category(), "bind " + at.string());
            }
        }
#endif
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
    ~Planted() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);
#endif
        std::error_code ignored;
        std::filesystem::remove(at_, ignored);
    }

private:
    std::filesystem::path at_;
    int fd_ = -1;
};

}  // namespace test
