// A hand-driven peer on a real loopback socket, for tests that need exact or malformed protocol bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json_file.h"
#include "core/wire.h"
#include "net/socket.h"
#include "support/secure_peer.h"

namespace test {

class RawPeer {
public:
    explicit RawPeer(int port, const std::string& source = {})
        : sock_(net::Socket::connect("127.0.0.1", port, std::chrono::seconds(5), source)) {}

    void send(const core::json& msg) { core::send_json(sock_, msg); }

    // The secure exchange with `pin`, then TLS when it worked: what follows is encrypted.
    core::HandshakeResult secure(const std::string& pin) { return connect_secure(sock_, pin); }

    // A frame with exactly these payload bytes (and, unless given, their true length).
    void send_frame(const std::string& payload, std::int64_t length = -1) {
        const auto n = static_cast<std::uint32_t>(length < 0 ? payload.size() : std::uint64_t(length));
        const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        sock_.send_all(prefix, 4, payload.data(), payload.size());
    }

    void send_raw(const std::string& bytes) { sock_.send_all(bytes.data(), bytes.size()); }

    core::json recv() { return core::recv_json(sock_); }

    // True when the other side has closed (reads end), within the wait.
    bool closed_by_peer() {
        sock_.set_idle_timeout(std::chrono::seconds(10));
        char c;
        try {
            return sock_.recv_some(&c, 1) == 0;
        } catch (const std::system_error&) {
            return true;  // reset
        }
    }

    // The reason in the receiver's closing message of a transfer it stopped, given only when the
    // connection then ends (empty otherwise).
    std::string failure_reason() {
        sock_.set_idle_timeout(std::chrono::seconds(10));
        const std::string reason = core::failure_reason(core::recv_json(sock_));
        return closed_by_peer() ? reason : std::string();
    }

    void close() { sock_.close(); }

private:
    net::Socket sock_;
};

}  // namespace test
