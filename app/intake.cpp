#include "app/intake.h"

#include <algorithm>
#include <filesystem>

#include "app/batch_table.h"
#include "app/events.h"
#include "app/json_args.h"
#include "app/prompts.h"
#include "app/receive_common.h"
#include "app/security.h"
#include "app/transfers.h"
#include "core/bounded_json.h"
#include "core/scope_exit.h"
#include "core/secure_handshake.h"
#include "core/streamed_json.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// The message's type, "" when it has none as text. (Taken as text: GCC 12 at -O3 warns wrongly about
// json's own comparison with a literal.)
std::string type_of(const json& head) {
    const auto it = head.find("type");
    return it != head.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Intake::Intake(Shared shared, std::function<std::string()> pin, std::function<std::string()> folder)
    : shared_(shared), pin_(std::move(pin)), folder_(std::move(folder)) {}

void Intake::handle(net::Socket& conn, const std::string& peer_ip, int peer_port) {
    const std::string peer = peer_ip + ":" + std::to_string(peer_port);
    shared_.transfers.track(&conn);
    conn.set_idle_timeout(_idle_timeout.load());
    conn.set_deadline(_offer_deadline.load());
    conn.enable_keepalive();
    try {
        // Until the PIN has been checked the offer is only bytes held against the shared budget,
        // and only its type and PIN are looked at, without building anything from it.
        core::BudgetShare share(&_offer_budget);
        std::string frame;
        json head;
        // The next frame and its type (and PIN); false when it was refused here.
        auto read_head = [&] {
            try {
                frame = core::recv_frame(conn, core::MAX_MESSAGE, &share);
                head = core::scan_leading(frame, core::OFFER_LIMITS, {"type", "pin"});
                return true;
            } catch (const core::BudgetExceeded&) {
                shared_.events.log(peer + " · too many offers arriving at once, refused");
                refuse(conn, "Busy");
            } catch (const core::JsonTooComplex& e) {
                shared_.events.log(peer + " · " + e.what());
                refuse(conn, "Invalid");
            }
            return false;
        };
        const std::string expected = pin_();
        // A test of the PIN under way holds a place in the PIN's budget until it ends.
        bool testing = false;
        auto end_test = [&](bool failed) {
            testing = false;
            return _pin_budget.end_test(expected, failed);
        };
        core::ScopeExit abandoned([&] {
            if (testing) end_test(false);
        });
        // Whether a PIN may be tested for this connection (after its turn in the slow lane, under a
        // flood of guesses); refused untested when not.
        auto may_test_pin = [&] {
            bool attack_began = false;
            std::chrono::milliseconds wait{0};
            const core::PinGate gate = _pin_guard.gate(peer_ip, &attack_began, &wait);
            if (attack_began)
                shared_.events.log("Too many wrong PINs from many addresses: the receiver may be under attack; senders "
                                  "that have not proved the PIN before are slowed down");
            if (gate == core::PinGate::address_locked) {
                shared_.events.log(peer + " · yanlis PIN");
                refuse(conn, "Wrong PIN");
                return false;
            }
            if (gate == core::PinGate::lane_full) {
                refuse(conn, "Busy");
                return false;
            }
            // A sender that gave up, or the receiver closing, ends the wait early.
            if (gate == core::PinGate::slowed && !conn.wait_quiet(wait)) return false;
            if (_pin_budget.begin_test()) {
                testing = true;
                return true;
            }
            // The PIN's budget is spent (its retirement was logged once when it happened).
            refuse(conn, "Wrong PIN");
            return false;
        };
        if (!read_head()) {
            // refused above
        } else if (type_of(head) == "secure") {
            if (may_test_pin()) {
                const core::HandshakeResult hs = core::secure_handshake_receiver(conn, frame, expected);
                std::string().swap(frame);
                share.release();
                if (hs.outcome == core::HandshakeOutcome::wrong_pin) {
                    _wrong_pin(peer, peer_ip);
                    if (end_test(true)) _pin_retired();
                } else if (!hs.ok()) {
                    // An exchange that broke off before any proof tested no PIN.
                    end_test(false);
                    shared_.events.log(peer + " · " + core::clip(hs.detail, core::LOG_QUOTE_LIMIT));
                } else {
                    end_test(false);
                    conn.start_tls(net::TlsRole::server, hs.psk.bytes);
                    conn.set_trusted();
                    _pin_guard.note_proven(peer_ip);
                    shared_.events.log(peer + " · sifreli baglanti (encrypted, PIN verified)");
                    // The offer deadline still runs: it covers the exchange up to the offer inside.
                    // That offer carries no PIN (the exchange proved it); one sent anyway is ignored.
                    if (!read_head()) {
                        // refused above
                    } else if (type_of(head) != "offer") {
                        refuse(conn, "Invalid");
                    } else {
                        _serve_offer(conn, peer, peer_ip, frame, share);
                    }
                }
            }
        } else if (type_of(head) != "offer") {
            refuse(conn, "Invalid");
        } else if (shared_.security.require_encryption()) {
            shared_.events.log(peer + " · sifresiz gonderen (unencrypted) refused: Encryption required");
            refuse(conn, "Encryption required");
        } else if (may_test_pin()) {
            if (!core::pin_matches(as_text(head.value("pin", json(""))), expected)) {
                _wrong_pin(peer, peer_ip);
                const bool retired = end_test(true);
                refuse(conn, "Wrong PIN");
                if (retired) _pin_retired();  // told once the answer is out
            } else {
                end_test(false);
                _pin_guard.note_proven(peer_ip);
                shared_.events.log(peer + " · sifresiz gonderen (unencrypted)");
                _serve_offer(conn, peer, peer_ip, frame, share);
            }
        }
    } catch (const PromptWithdrawn& w) {
        // The receive has unwound, so its item is free again before anyone hears of the withdrawal.
        shared_.events.log(peer + " · HATA: " + w.what());
        shared_.events.emit("incoming_closed", json{{"rid", w.rid}, {"name", w.name}});
    } catch (const std::exception& e) {
        shared_.events.log(peer + " · HATA: " + core::clip(e.what(), core::LOG_QUOTE_LIMIT));
    }
    shared_.transfers.untrack(&conn);
    conn.close();
}

void Intake::_serve_offer(net::Socket& conn, const std::string& peer, const std::string& peer_ip, std::string& frame,
                          core::BudgetShare& share) {
    // A batch offer's entries go straight into the table, without a document for them.
    BatchTable table;
    // Room for the files listed, guessed from the text (an entry as senders write it takes 28 bytes
    // or more); only a hint, never a limit.
    table.reserve(std::min(frame.size() / 28, core::OFFER_LIMITS.max_elements));
    json offer;
    try {
        offer = core::read_streamed(frame, core::OFFER_LIMITS, {"files", false},
                                    [&](std::string&, json& entry) { table.add(entry); });
    } catch (const core::JsonTooComplex& e) {
        // The PIN test read only up to the PIN; the rest is held to the same limits here.
        shared_.events.log(peer + " · " + e.what());
        refuse(conn, "Invalid");
        return;
    }
    std::string().swap(frame);
    share.release();
    if (!offer.is_object()) return;
    // A device that proved the PIN: sending to it later never falls back to plain.
    if (conn.is_tls()) {
        if (const std::string device = Security::device_of(offer); !device.empty())
            shared_.security.remember_secure("", 0, device);
    }
    conn.set_trusted();
    conn.set_deadline(std::chrono::milliseconds(0));
    ReceiveContext rc{shared_.events, shared_.prompts, shared_.transfers, shared_.history, inbox_, conn, peer, peer_ip,
                      platform::path_from_utf8(folder_())};
    if (offer.contains("files"))
        _recv_batch(rc, offer, table);
    else
        _recv_single(rc, offer);
}

void Intake::_wrong_pin(const std::string& peer, const std::string& peer_ip) {
    _pin_guard.note_wrong(peer_ip);
    shared_.events.log(peer + " · yanlis PIN");
}

void Intake::_pin_retired() {
    shared_.events.log(core::PIN_RETIRED);
    shared_.events.emit("pin_retired", json{{"msg", core::PIN_RETIRED}});
}

}  // namespace app
