// The PIN-authenticated key exchange of encrypted transfers: CPace over ristretto255 with SHA-512
// (CPACE-RISTR255-SHA512, initiator-responder mode, as in draft-irtf-cfrg-cpace-21), then our key
// schedule: confirmation MACs for both sides and the pre-shared key of the TLS 1.3 channel.
//
// The group operations and SHA-512 are libsodium's, HKDF, HMAC and SHA-256 are OpenSSL's; this file
// only composes them. A passive observer of a run learns nothing it could test PIN guesses against;
// an active one gets one guess per run.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::pake {

inline constexpr std::size_t SHARE_SIZE = 32;   // an encoded ristretto255 element
inline constexpr std::size_t SCALAR_SIZE = 32;  // little endian
inline constexpr std::size_t ISK_SIZE = 64;     // SHA-512
inline constexpr std::size_t SID_SIZE = 16;     // the session id the sender picks
inline constexpr std::size_t KEY_SIZE = 32;     // MAC keys, MACs, the TLS key, the transcript hash

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t n) noexcept;

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
    std::array<unsigned char, N> bytes{};

    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(bytes.data(), N); }

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), N}; }
};

using Share = std::array<unsigned char, SHARE_SIZE>;
using Digest = std::array<unsigned char, KEY_SIZE>;

// A share from the peer that no honest party makes: wrong length, not the canonical encoding of a
// group element, or the identity (which would make the key independent of the PIN).
struct BadShare : std::invalid_argument {
    BadShare() : std::invalid_argument("Invalid key share") {}
};

// The draft's length-value encoding: each part preceded by its length in LEB128.
std::string lv_cat(std::initializer_list<std::string_view> parts);

// lv_cat(DSI, PRS, zero padding, CI, sid), the padding filling the hash's first input block.
std::string generator_string(std::string_view dsi, std::string_view prs, std::string_view ci, std::string_view sid,
                             std::size_t s_in_bytes);

// The encoded generator derived from the password, channel identifier and session id.
Share calculate_generator(std::string_view prs, std::string_view ci, std::string_view sid);

enum class Role { initiator, responder };

// One side of one run. The scalar is used once: finish() wipes it.
class Cpace {
public:
    // A fresh random scalar.
    Cpace(Role role, std::string_view prs, std::string_view ci, std::string_view sid, std::string_view ad = {});
    // A given scalar (the published test vectors fix it).
    Cpace(Role role, std::string_view prs, std::string_view ci, std::string_view sid, std::string_view ad,
          const Secret<SCALAR_SIZE>& scalar);

    Cpace(const Cpace&) = delete;  // one scalar, one run
    Cpace& operator=(const Cpace&) = delete;

    const Share& share() const { return share_; }

    // The intermediate session key from the peer's share and associated data:
    // SHA-512(lv_cat(DSI "_ISK", sid, K) || transcript_ir(Ya, ADa, Yb, ADb)). Throws BadShare, before
    // anything is derived, when the share is unusable; std::logic_error when called twice.
    Secret<ISK_SIZE> finish(std::string_view peer_share, std::string_view peer_ad = {});

private:
    Role role_;
    std::string sid_;
    std::string ad_;
    Secret<SCALAR_SIZE> scalar_;
    Share share_{};
    bool finished_ = false;
};

// Hash of the two handshake frames as they crossed the wire (length prefix and JSON text), so every
// field of either (versions, suite, shares, anything added later) is bound into the keys below.
Digest transcript_hash(std::string_view hello_payload, std::string_view reply_payload);

// What the key schedule gives both sides once the CPace run is over.
struct SessionKeys {
    Secret<KEY_SIZE> mac_sender;    // the sender's proof that it knows the PIN, sent first
    Secret<KEY_SIZE> mac_receiver;  // the receiver's proof, sent only after the sender's checked out
    Secret<KEY_SIZE> psk;           // the TLS 1.3 external pre-shared key
};

// PRK = HKDF-Extract("vantelo-pake-v1", ISK); kc_s, kc_r = HKDF-Expand(PRK, label, 32);
// mac_s = HMAC(kc_s, TH), mac_r = HMAC(kc_r, TH); psk = HKDF-Expand(PRK, label || TH, 32).
SessionKeys key_schedule(const Secret<ISK_SIZE>& isk, const Digest& transcript);

// Equality in time independent of where the texts differ (false when the lengths differ).
bool same_mac(std::string_view a, std::string_view b) noexcept;

}  // namespace core::pake
