/*
 * Runs the PIN-proved upgrade over framed JSON on both ends. The sender writes the hello and reads
 * the reply, while the receiver is handed the hello already read and writes the reply. Each side
 * then hashes both exact payload texts into the transcript, derives the session keys, and
 * exchanges confirmation MACs, the sender's first. Helpers turn socket errors into failure text,
 * parse within bounds, and accept only one Base64 spelling per value. Every return maps the point
 * where the run stopped to a HandshakeOutcome, and the PSK enters the result only on success.
 */
#include "core/secure_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>
#include <system_error>

#include "core/bounded_json.h"
#include "core/json_file.h"
#include "core/wire.h"
#include "net/socket.h"

namespace core {

namespace {

using pake::KEY_SIZE;

// Both roles and the protocol name are bound into the generator, so a sender's messages can never be
// replayed as a receiver's, nor a run of this protocol taken for another's.
const std::string& channel_id() {
    // Built once, on first use, and shared by both roles.
    static const std::string ci = pake::lv_cat({"vantelo/1", "sender", "receiver"});
    return ci;
}

std::string to_base64(std::string_view bytes) {
    // Four characters per three-byte group, plus one for the terminating NUL that EVP_EncodeBlock
    // writes; the resize drops it. Example: 32 bytes give 11 groups, so 44 characters.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Exactly `size` bytes in the one canonical Base64 text for them; nullopt for anything else
// (another length, other characters, spaces, non-zero padding bits), so a value has one spelling.
std::optional<std::string> from_base64(const json& value, std::size_t size) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // Only the exact encoded length is accepted: 24 characters for the 16-byte sid, 44 for a
    // 32-byte share or MAC.
    if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
    // EVP_DecodeBlock yields three bytes per group, padding counted as zeros. Example: 44
    // characters give 33 bytes, and the resize below trims them to 32.
    std::string bytes(text.size() / 4 * 3, '\0');
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0)
        return std::nullopt;
    bytes.resize(size);
    // Re-encoding and comparing rejects any text other than the one the encoder itself would
    // produce for these bytes.
    if (to_base64(bytes) != text) return std::nullopt;
    return bytes;
}

std::string_view view_of(const pake::Share& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

std::optional<json> parse(std::string_view text) {
    try {
        json msg = parse_bounded(text, SMALL_LIMITS);
        // A valid JSON value that is not an object is treated the same as unreadable text.
        if (msg.is_object()) return msg;
    } catch (const std::exception&) {  // invalid JSON or over the limits
    }
    return std::nullopt;
}

const json& member(const json& msg, const char* key) {
    // A shared null value stands in for an absent key, so callers compare without checking for the
    // key first.
    static const json none;
    const auto it = msg.find(key);
    return it == msg.end() ? none : *it;
}

// Only an explicit "accept": false makes a response a refusal.
bool is_refusal(const json& msg) { return member(msg, "type") == "response" && member(msg, "accept") == false; }

std::string reason_of(const json& msg) {
    const json& r = member(msg, "reason");
    return r.is_string() ? r.get<std::string>() : std::string();
}

HandshakeResult result(HandshakeOutcome outcome, std::string detail = {}) {
    HandshakeResult r;
    r.outcome = outcome;
    r.detail = std::move(detail);
    return r;
}

HandshakeResult success(const pake::SessionKeys& keys) {
    HandshakeResult r = result(HandshakeOutcome::ok);
    // Only the PSK leaves; the MAC keys stay in the caller's SessionKeys and are wiped with it.
    r.psk = keys.psk;
    return r;
}

// One frame of the exchange, or the reason the connection gave none.
struct Frame {
    std::string payload;
    std::string failure;  // set when nothing was read
    bool too_large = false;
};

Frame read_frame(net::Socket& sock) {
    Frame f;
    try {
        f.payload = recv_frame(sock, MAX_HANDSHAKE_FRAME);
    } catch (const MessageTooLarge& e) {
        f.failure = e.what();
        f.too_large = true;
    } catch (const ConnectionError& e) {
        f.failure = e.what();
    } catch (const net::IdleTimeout& e) {
        f.failure = e.what();
    } catch (const std::system_error& e) {
        f.failure = e.what();
    }
    return f;
}

// Sends, and says why not when the connection is gone.
std::optional<std::string> write_frame(net::Socket& sock, std::string_view payload) {
    try {
        send_frame(sock, payload);
        return std::nullopt;
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
}

std::string confirm_message(const pake::Secret<KEY_SIZE>& mac) {
    return dump_ascii(json{{"type", "confirm"}, {"mac", to_base64(mac.view())}});
}

}  // namespace

HandshakeResult secure_handshake_sender(net::Socket& sock, std::string_view pin) {
    // A fresh random session id for each run; it travels in the hello and goes into the generator.
    std::string sid(pake::SID_SIZE, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(sid.data()), static_cast<int>(sid.size())) != 1)
        throw std::runtime_error("The system's random source failed");
    pake::Cpace cpace(pake::Role::initiator, pin, channel_id(), sid);
    // The exact hello text is kept, because the transcript hashes it byte for byte.
    const std::string hello = dump_ascii(json{{"type", "secure"},
                                              {"v", json::array({SECURE_VERSION})},
                                              {"suite", SECURE_SUITE},
                                              {"sid", to_base64(sid)},
                                              {"share", to_base64(view_of(cpace.share()))}});
    if (auto failure = write_frame(sock, hello)) return result(HandshakeOutcome::closed, *failure);
    const Frame reply = read_frame(sock);
    // An oversized reply is the receiver's fault rather than a lost connection, hence malformed.
    if (reply.too_large) return result(HandshakeOutcome::malformed, "The receiver's answer is too large");
    if (!reply.failure.empty()) return result(HandshakeOutcome::closed, reply.failure);

    const auto msg = parse(reply.payload);
    if (!msg) return result(HandshakeOutcome::malformed, "The receiver's answer is not a message");
    if (is_refusal(*msg)) {
        const std::string reason = reason_of(*msg);
        // Either of these two refusal texts marks a receiver that speaks only the plain protocol.
        if (reason == "Invalid" || reason == "Gecersiz istek") return result(HandshakeOutcome::peer_plain, reason);
        if (reason == "Wrong PIN") return result(HandshakeOutcome::wrong_pin, reason);
        return result(HandshakeOutcome::refused, reason);
    }
    const auto share = from_base64(member(*msg, "share"), pake::SHARE_SIZE);
    if (member(*msg, "type") != "secure" || member(*msg, "v") != SECURE_VERSION ||
        member(*msg, "suite") != SECURE_SUITE || !share)
        return result(HandshakeOutcome::malformed, "The receiver's answer does not follow the secure exchange");
    pake::SessionKeys keys;
    try {
        // finish throws BadShare before anything is derived. Any change to either frame in transit
        // changes the transcript, so the two sides' MACs would no longer match.
        keys = pake::key_schedule(cpace.finish(*share), pake::transcript_hash(hello, reply.payload));
    } catch (const pake::BadShare& e) {
        return result(HandshakeOutcome::malformed, e.what());
    }

    // From here on the receiver holds our proof: whatever goes wrong, it has not proved the PIN.
    if (auto failure = write_frame(sock, confirm_message(keys.mac_sender)))
        return result(HandshakeOutcome::unproven, *failure);
    const Frame answer = read_frame(sock);
    // After our proof, every read failure, an oversized frame included, leaves the receiver
    // unproven.
    if (!answer.failure.empty()) return result(HandshakeOutcome::unproven, answer.failure);
    const auto confirm = parse(answer.payload);
    // A "Wrong PIN" refusal at this point is the receiver's verdict on our proof.
    if (confirm && is_refusal(*confirm) && reason_of(*confirm) == "Wrong PIN")
        return result(HandshakeOutcome::wrong_pin, "Wrong PIN");
    const auto mac = confirm && member(*confirm, "type") == "confirm"
                         ? from_base64(member(*confirm, "mac"), KEY_SIZE)
                         : std::nullopt;
    // A MAC that is missing, unreadable or not equal means the peer did not show it knows the PIN.
    if (!mac || !pake::same_mac(*mac, keys.mac_receiver.view()))
        return result(HandshakeOutcome::unproven, "The receiver did not prove the PIN");
    return success(keys);
}

HandshakeResult secure_handshake_receiver(net::Socket& sock, std::string_view hello, std::string_view pin) {
    // Answers with an "Invalid" or version refusal, ignores whether that write fails, and always
    // reports malformed.
    auto refuse = [&](const std::string& reason, std::string detail) {
        write_frame(sock, dump_ascii(json{{"type", "response"}, {"accept", false}, {"reason", reason}}));
        return result(HandshakeOutcome::malformed, std::move(detail));
    };
    // The caller read this frame, so the size limit is checked here; an oversized hello counts as
    // unreadable.
    const auto msg = hello.size() <= MAX_HANDSHAKE_FRAME ? parse(hello) : std::nullopt;
    if (!msg || member(*msg, "type") != "secure") return refuse("Invalid", "The secure hello is not readable");
    const json& versions = member(*msg, "v");
    // At most 16 versions are scanned.
    if (!versions.is_array() || versions.size() > 16) return refuse("Invalid", "The secure hello lists no versions");
    bool known = false;
    // The hello is known if any listed version matches ours.
    for (const json& v : versions) known = known || v == SECURE_VERSION;
    if (!known || member(*msg, "suite") != SECURE_SUITE) return refuse(UNSUPPORTED_VERSION, UNSUPPORTED_VERSION);
    const auto sid = from_base64(member(*msg, "sid"), pake::SID_SIZE);
    const auto share = from_base64(member(*msg, "share"), pake::SHARE_SIZE);
    if (!sid || !share) return refuse("Invalid", "The secure hello's session or key share is not readable");

    // Uses the sender's session id, so both sides derive the same generator only when their PINs
    // agree.
    pake::Cpace cpace(pake::Role::responder, pin, channel_id(), *sid);
    pake::Secret<pake::ISK_SIZE> isk;
    try {
        // A bad share is refused before any reply leaves.
        isk = cpace.finish(*share);
    } catch (const pake::BadShare& e) {
        return refuse("Invalid", e.what());
    }
    const std::string reply = dump_ascii(json{{"type", "secure"},
                                              {"v", SECURE_VERSION},
                                              {"suite", SECURE_SUITE},
                                              {"share", to_base64(view_of(cpace.share()))}});
    // Keys are derived from the exact reply text that is then sent.
    const pake::SessionKeys keys = pake::key_schedule(isk, pake::transcript_hash(hello, reply));
    if (auto failure = write_frame(sock, reply)) return result(HandshakeOutcome::closed, *failure);

    const Frame answer = read_frame(sock);
    // An oversized confirmation gets an "Invalid" refusal; any other read failure is treated as
    // the connection closing.
    if (answer.too_large) return refuse("Invalid", answer.failure);
    if (!answer.failure.empty()) return result(HandshakeOutcome::closed, answer.failure);
    const auto confirm = parse(answer.payload);
    const auto mac = confirm && member(*confirm, "type") == "confirm"
                         ? from_base64(member(*confirm, "mac"), KEY_SIZE)
                         : std::nullopt;
    if (!mac) return refuse("Invalid", "The sender's proof is not readable");
    // On a wrong MAC the receiver sends only "Wrong PIN" and never its own proof.
    if (!pake::same_mac(*mac, keys.mac_sender.view())) {
        write_frame(sock, dump_ascii(json{{"type", "response"}, {"accept", false}, {"reason", "Wrong PIN"}}));
        return result(HandshakeOutcome::wrong_pin, "Wrong PIN");
    }
    // Our proof goes out only after the sender's has checked out.
    if (auto failure = write_frame(sock, confirm_message(keys.mac_receiver)))
        return result(HandshakeOutcome::closed, *failure);
    return success(keys);
}

}  // namespace core
