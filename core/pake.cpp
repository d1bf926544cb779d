/*
 * Runs a CPace exchange over ristretto255 with libsodium and derives session keys with OpenSSL.
 * Each side builds a Cpace from `prs`, `ci` and `sid`, sends its share, and calls finish() once
 * with the peer's share to get the intermediate key. transcript_hash and key_schedule then turn
 * that key and the two handshake payloads into a PSK and two confirmation MACs, which same_mac
 * compares. Strings and scalars that held secrets are wiped once used.
 */
#include "core/pake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <memory>
#include <mutex>

namespace core::pake {

namespace {

// Separate labels for the generator hash and the key hash, so inputs to one can never be read as
// inputs to the other.
constexpr std::string_view DSI = "CPaceRistretto255";
constexpr std::string_view DSI_ISK = "CPaceRistretto255_ISK";
constexpr std::size_t SHA512_BLOCK = 128;

// libsodium picks its CPU-specific code and opens its random source once, before first use.
void need_sodium() {
    // If sodium_init throws, call_once counts the call as not done, so the next caller tries
    // again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("The cryptography library could not start");
    });
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string_view view_of(const Share& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Wipes a string that held key material before it is freed.
struct WipedString {
    std::string text;
    ~WipedString() { wipe(text.data(), text.size()); }
};

// Length in 7-bit groups, low first, high bit set while more follow: 300 becomes 0xAC 0x02, and
// empty data a single 0x00.
void prepend_len(std::string& out, std::string_view data) {
    std::size_t n = data.size();
    do {
        unsigned char byte = n & 0x7f;
        n >>= 7;
        if (n) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n);
    out.append(data);
}

// Uniform in [1, group order), as the draft allows for ristretto255.
Secret<SCALAR_SIZE> random_scalar() {
    need_sodium();
    Secret<SCALAR_SIZE> y;
    crypto_core_ristretto255_scalar_random(y.bytes.data());
    return y;
}

[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("Key derivation failed: ") + what); }

using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// One HKDF-SHA-256 step (extract or expand) through OpenSSL's KDF interface.
void hkdf(int mode, std::string_view key, std::string_view salt_or_info, unsigned char* out, std::size_t n) {
    // Fetched once; if it fails, the null is kept and every later call fails.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);  // kept for the process's life
    if (!kdf) crypto_failure("no HKDF");
    KdfCtx ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
    if (!ctx) crypto_failure("no HKDF context");
    // A writable array, since the parameter constructor takes a non-const char pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(
            mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
            const_cast<char*>(salt_or_info.data()), salt_or_info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out, n, params) != 1) crypto_failure("HKDF");
}

void hmac_sha256(const Secret<KEY_SIZE>& key, const Digest& data, Secret<KEY_SIZE>& out) {
    unsigned int len = 0;
    // HMAC returns null on failure; a short output is treated as failure too.
    if (!HMAC(EVP_sha256(), key.bytes.data(), KEY_SIZE, data.data(), data.size(), out.bytes.data(), &len) ||
        len != KEY_SIZE)
        crypto_failure("HMAC");
}

}  // namespace

void wipe(void* data, std::size_t n) noexcept { OPENSSL_cleanse(data, n); }

std::string lv_cat(std::initializer_list<std::string_view> parts) {
    // Reserved in one go, so no copy of a secret part is left behind in a freed buffer.
    std::size_t size = 0;
    // Ten bytes cover any 64-bit length at 7 bits per byte, so the buffer never reallocates.
    for (std::string_view p : parts) size += p.size() + 10;
    std::string out;
    out.reserve(size);
    for (std::string_view p : parts) prepend_len(out, p);
    return out;
}

std::string generator_string(std::string_view dsi, std::string_view prs, std::string_view ci, std::string_view sid,
                             std::size_t s_in_bytes) {
    std::string dsi_lv, prs_lv;
    prepend_len(dsi_lv, dsi);
    prepend_len(prs_lv, prs);
    const std::size_t used = 1 + dsi_lv.size() + prs_lv.size();
    // Pads `prs` out to one SHA-512 block: a 17-byte DSI (18 with its length) and a 32-byte prs
    // (33) give used 52 and 76 zero bytes, whose own length byte makes 18+33+1+76=128.
    const std::string zpad(s_in_bytes > used ? s_in_bytes - used : 0, '\0');
    // Built only to measure its length; it holds prs, so it is wiped.
    wipe(prs_lv.data(), prs_lv.size());
    return lv_cat({dsi, prs, zpad, ci, sid});
}

Share calculate_generator(std::string_view prs, std::string_view ci, std::string_view sid) {
    need_sodium();
    // Holds prs, so it is wiped when it goes out of scope.
    WipedString text{generator_string(DSI, prs, ci, sid, SHA512_BLOCK)};
    Secret<crypto_hash_sha512_BYTES> hash;
    crypto_hash_sha512(hash.bytes.data(), bytes_of(text.text), text.text.size());
    Share g{};
    crypto_core_ristretto255_from_hash(g.data(), hash.bytes.data());
    return g;
}

// Draws a fresh random scalar; the other constructor takes the scalar from the caller.
Cpace::Cpace(Role role, std::string_view prs, std::string_view ci, std::string_view sid, std::string_view ad)
    : Cpace(role, prs, ci, sid, ad, random_scalar()) {}

Cpace::Cpace(Role role, std::string_view prs, std::string_view ci, std::string_view sid, std::string_view ad,
             const Secret<SCALAR_SIZE>& scalar)
    : role_(role), sid_(sid), ad_(ad), scalar_(scalar) {
    need_sodium();
    const Share gen = calculate_generator(prs, ci, sid);
    // libsodium fails when the product is the identity.
    if (crypto_scalarmult_ristretto255(share_.data(), scalar_.bytes.data(), gen.data()) != 0)
        throw std::runtime_error("Key exchange failed");
}

Secret<ISK_SIZE> Cpace::finish(std::string_view peer_share, std::string_view peer_ad) {
    // Marked finished before any check, so a failed finish cannot be retried with the same scalar.
    if (finished_) throw std::logic_error("a key exchange runs once");
    finished_ = true;
    // Rejects a wrong length, the all-zero encoding of the identity, and any non-canonical point.
    if (peer_share.size() != SHARE_SIZE || sodium_is_zero(bytes_of(peer_share), SHARE_SIZE) ||
        crypto_core_ristretto255_is_valid_point(bytes_of(peer_share)) != 1) {
        wipe(scalar_.bytes.data(), SCALAR_SIZE);
        throw BadShare();
    }
    Secret<SHARE_SIZE> k;
    const int r = crypto_scalarmult_ristretto255(k.bytes.data(), scalar_.bytes.data(), bytes_of(peer_share));
    wipe(scalar_.bytes.data(), SCALAR_SIZE);
    if (r != 0) throw BadShare();  // the product is the identity

    const std::string_view own = view_of(share_);
    const bool initiator = role_ == Role::initiator;
    // Ordered by role, not by whose share is local, so both sides hash the same bytes: the
    // initiator's share and ad always come first.
    const std::string transcript = initiator ? lv_cat({own, ad_, peer_share, peer_ad})
                                             : lv_cat({peer_share, peer_ad, own, ad_});
    WipedString text;
    text.text.reserve(64 + sid_.size() + k.bytes.size() + transcript.size());
    // DSI_ISK, sid and K are length-prefixed here; the transcript's parts already carry their
    // prefixes.
    for (std::string_view part : {DSI_ISK, std::string_view(sid_), k.view()})
        prepend_len(text.text, part);
    text.text.append(transcript);
    Secret<ISK_SIZE> isk;
    crypto_hash_sha512(isk.bytes.data(), bytes_of(text.text), text.text.size());
    return isk;
}

Digest transcript_hash(std::string_view hello_payload, std::string_view reply_payload) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    auto frame = [&](std::string_view payload) {
        // A 4-byte big-endian length before each payload keeps "ab"+"c" and "a"+"bc" distinct.
        const auto n = static_cast<std::uint32_t>(payload.size());
        const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        return EVP_DigestUpdate(ctx.get(), prefix, 4) == 1 &&
               EVP_DigestUpdate(ctx.get(), payload.data(), payload.size()) == 1;
    };
    Digest out{};
    unsigned int len = 0;
    // Short-circuits in order, so no update runs on a context that failed to start.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || !frame(hello_payload) ||
        !frame(reply_payload) || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        crypto_failure("SHA-256");
    return out;
}

SessionKeys key_schedule(const Secret<ISK_SIZE>& isk, const Digest& transcript) {
    const std::string_view th(reinterpret_cast<const char*>(transcript.data()), transcript.size());
    Secret<KEY_SIZE> prk, kc_s, kc_r;
    // One extract with a fixed salt, then independent expands under distinct labels; the PSK label
    // also binds the transcript hash, and both MACs bind it through HMAC.
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, isk.view(), "vantelo-pake-v1", prk.bytes.data(), KEY_SIZE);
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.view(), "vantelo v1 confirm sender", kc_s.bytes.data(), KEY_SIZE);
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.view(), "vantelo v1 confirm receiver", kc_r.bytes.data(), KEY_SIZE);
    SessionKeys keys;
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.view(), std::string("vantelo v1 tls13 external psk").append(th),
         keys.psk.bytes.data(), KEY_SIZE);
    hmac_sha256(kc_s, transcript, keys.mac_sender);
    hmac_sha256(kc_r, transcript, keys.mac_receiver);
    return keys;
}

bool same_mac(std::string_view a, std::string_view b) noexcept {
    // Constant time over equal lengths; a length mismatch returns at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core::pake
