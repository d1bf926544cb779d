// The upgrade of a peer connection to an encrypted one, proved by the PIN, in the ordinary framing:
//
//   sender   -> {"type":"secure","v":[1],"suite":SUITE,"sid":B64(16 bytes),"share":B64(Ya)}
//   receiver -> {"type":"secure","v":1,"suite":SUITE,"share":B64(Yb)}
//   sender   -> {"type":"confirm","mac":B64(mac_s)}      the sender proves the PIN first
//   receiver -> {"type":"confirm","mac":B64(mac_r)}      only once mac_s checked out
//
// then TLS 1.3 keyed by the PSK both sides derived (net::Socket::start_tls). A receiver that speaks
// only the plain protocol answers the first message as any non-offer: a refusal "Invalid" (or
// "Gecersiz istek") — never with the PIN, which the secure hello does not carry.
//
// These functions only run the exchange; the caller decides what to log, what counts as a wrong
// PIN, and what to tell the user. Time limits are the socket's (idle time-out, deadline).
#pragma once

#include <string>
#include <string_view>

#include "core/pake.h"

namespace net {
class Socket;
}

namespace core {

inline constexpr const char* SECURE_SUITE = "cpace-r255-sha512+tls13-psk";
inline constexpr int SECURE_VERSION = 1;
// Every frame of the exchange is far smaller; a larger one ends it.
inline constexpr std::size_t MAX_HANDSHAKE_FRAME = 1024;
// The receiver's refusal of a hello none of whose versions it speaks.
inline constexpr const char* UNSUPPORTED_VERSION = "Unsupported encryption version";

enum class HandshakeOutcome {
    ok,          // both sides proved the PIN; `psk` keys the TLS channel
    wrong_pin,   // sender: the receiver refused with "Wrong PIN" (before or after our proof);
                 // receiver: the sender's proof was wrong, and "Wrong PIN" went back: count one guess
    unproven,    // sender: our proof went out, but the receiver did not prove the PIN (wrong proof,
                 // an unexpected answer or none): perhaps not the receiver meant
    peer_plain,  // sender: the receiver answered as one that speaks only the plain protocol
    refused,     // sender: another refusal before any proof ("Busy", a version we lack); `detail` is its reason
    malformed,   // a message broke the exchange's rules; `detail` says how (the receiver answered "Invalid")
    closed,      // the connection ended or timed out before any proof went out; `detail` says how
};

struct HandshakeResult {
    HandshakeOutcome outcome = HandshakeOutcome::closed;
    std::string detail;
    pake::Secret<pake::KEY_SIZE> psk;  // set only when ok

    bool ok() const { return outcome == HandshakeOutcome::ok; }
};

// The sender's side, on a connection nothing has been sent on yet.
HandshakeResult secure_handshake_sender(net::Socket& sock, std::string_view pin);

// The receiver's side, once the first frame has been read and found to be of type "secure":
// `hello` is its payload exactly as received.
HandshakeResult secure_handshake_receiver(net::Socket& sock, std::string_view hello, std::string_view pin);

}  // namespace core
