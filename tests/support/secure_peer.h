// Stand-in peers for the encrypted protocol: the receiver's side for fake receivers (the exchange,
// then TLS, then the ordinary protocol inside), and the sender's side for hand-driven senders.
#pragma once

#include <stdexcept>
#include <string>

#include "core/secure_handshake.h"
#include "core/wire.h"
#include "net/socket.h"

namespace test {

// On an accepted connection: reads the sender's hello, proves `pin` and starts TLS, as a receiver does.
inline void accept_secure(net::Socket& s, const std::string& pin) {
    const std::string hello = core::recv_frame(s, core::MAX_MESSAGE);
    const core::HandshakeResult hs = core::secure_handshake_receiver(s, hello, pin);
    if (!hs.ok()) throw std::runtime_error("secure exchange failed: " + hs.detail);
    s.start_tls(net::TlsRole::server, hs.psk.bytes);
}

// On a new connection: proves `pin` as a sender does and, when that worked, starts TLS.
inline core::HandshakeResult connect_secure(net::Socket& s, const std::string& pin) {
    core::HandshakeResult hs = core::secure_handshake_sender(s, pin);
    if (hs.ok()) s.start_tls(net::TlsRole::client, hs.psk.bytes);
    return hs;
}

}  // namespace test
