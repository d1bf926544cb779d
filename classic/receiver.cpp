// The listener and one incoming single-file offer per connection: PIN check, the user's answer for
// a new file, resume of a partial one without asking, the data, the move into place.
//
// Limits a stranger meets before the PIN is checked: at most 64 connections (16 from one address),
// the whole offer within 60 s, offers being read together within 128 MiB, and only its top-level
// members are looked at (nothing nested is built). Wrong PINs lock an address out after 5 a minute,
// and everyone after 30. After the PIN, a connection that stays silent for 5 minutes is closed; its
// part file is kept for a resume. The time limits and the budget are the main receiver's too
// (core/receive_limits.h).
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>

#include <filesystem>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "core/byte_budget.h"
#include "core/receive_limits.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/names.h"
#include "core/place.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace classic {

namespace {

using core::IDLE_TIMEOUT;
using core::LOG_QUOTE_LIMIT;
using core::OFFER_DEADLINE;

core::ByteBudget& offer_budget() {
    static core::ByteBudget budget(core::OFFER_BUDGET);
    return budget;
}

void respond(net::Socket& conn, bool accept, const std::string& reason_or_empty, std::int64_t have = 0) {
    if (accept)
        core::send_json(conn, core::json{{"type", "response"}, {"accept", true}, {"have", have}});
    else
        core::send_json(conn, core::json{{"type", "response"}, {"accept", false}, {"reason", reason_or_empty}});
}

std::int64_t free_bytes(const fs::path& folder) {
    std::error_code ec;
    const auto sp = fs::space(folder, ec);
    return ec ? 0 : static_cast<std::int64_t>(sp.available);
}

struct InvalidOffer : std::runtime_error {
    InvalidOffer() : std::runtime_error("Gecersiz istek") {}
};

std::string text_of(const core::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

void App::_accept_loop(std::shared_ptr<net::Listener> listener, std::string folder, std::string pin) {
    while (listening && !_closing) {
        net::Socket conn;
        try {
            conn = listener->accept();
        } catch (const net::ListenerClosed&) {
            return;
        } catch (const std::exception& e) {
            if (listening && listener->is_open()) _log_recv(std::string("Dinleme durdu: ") + e.what());
            return;
        }
        auto sock = std::make_shared<net::Socket>(std::move(conn));
        try {
            _spawn([this, sock, folder, pin] { _handle_incoming(*sock, folder, pin); });
        } catch (const std::exception&) {
            sock->close();  // no thread for it: the sender sees the connection close
        }
    }
}

void App::_handle_incoming(net::Socket& conn, const std::string& folder_text, const std::string& pin) {
    const std::string peer = conn.remote_address() + ":" + std::to_string(conn.remote_port());
    const std::string peer_ip = conn.remote_address();
    _track(&conn);
    core::ScopeExit untrack([this, &conn] {
        _untrack(&conn);
        conn.close();
    });
    bool accepted = false;  // from then on a failure is told to the sender in the closing message
    try {
        conn.set_deadline(OFFER_DEADLINE);
        conn.set_idle_timeout(IDLE_TIMEOUT);
        conn.enable_keepalive();
        core::json head;
        {
            core::BudgetShare share(&offer_budget());
            const std::string frame = core::recv_frame(conn, core::MAX_MESSAGE, &share);
            head = core::scan_top_level(frame, core::OFFER_LIMITS, {"type", "pin", "files", "name", "size"});
        }
        if (head.value("type", core::json()) != "offer") return respond(conn, false, "Gecersiz istek");

        bool attack_began = false;
        std::chrono::milliseconds wait{0};
        const core::PinGate gate = _pin_guard.gate(peer_ip, &attack_began, &wait);
        if (attack_began) _log_recv("Cok fazla yanlis PIN: PIN'i daha once kanitlamamis gondericiler yavaslatiliyor.");
        if (gate == core::PinGate::lane_full) return respond(conn, false, "Busy");
        if (gate == core::PinGate::slowed && !conn.wait_quiet(wait)) return;
        const std::string given = text_of(head.value("pin", core::json("")));
        if (gate == core::PinGate::address_locked || !core::pin_matches(given, pin)) {
            if (gate != core::PinGate::address_locked) _pin_guard.note_wrong(peer_ip);
            _log_recv(peer + " — YANLIS PIN, reddedildi.");
            return respond(conn, false, "Yanlis PIN");
        }
        conn.set_trusted();
        conn.set_deadline(std::chrono::milliseconds(0));
        // The batch form (folders, and every send of the main window) cannot be stored here; saying
        // so beats pretending an empty file "dosya" arrived.
        if (head.contains("files")) {
            _log_recv(peer + " — coklu gonderim reddedildi (yalnizca tek dosya alinir).");
            return respond(conn, false, BATCH_REFUSED);
        }

        const std::string name = core::safe_filename(head.contains("name") ? text_of(head["name"]) : "dosya");
        std::int64_t size = 0;
        if (head.contains("size")) {
            const core::json& s = head["size"];
            if (!s.is_number_integer() || s.get<std::int64_t>() < 0) throw InvalidOffer();
            size = s.get<std::int64_t>();
        }
        const fs::path folder(folder_text);
        // Found by the name and size shown to the user, not by the sender's id: a resume that skips
        // the question is always of the file that was accepted.
        const fs::path part = core::single_part_path(folder, name, size);
        if (!_claims.claim(part)) return respond(conn, false, "Busy");
        core::ScopeExit release([this, part] { _claims.release(part); });

        const core::SafeDir base = core::SafeDir::open(folder);
        const std::string part_name = part.filename().string();
        std::int64_t existing;
        try {
            existing = base.file_size(part_name);
        } catch (const core::EntryRefused& e) {
            _log_recv(peer + " — HATA: " + e.what());
            release.now();  // free before the sender hears why, so it may offer again at once
            return respond(conn, false, e.what());
        }
        if (existing < 0 || existing > size) existing = 0;
        const bool resuming = existing > 0;
        const std::int64_t free = free_bytes(folder);
        const bool fits = size - existing <= free;

        if (resuming) {
            _log_recv(peer + " — '" + name + "' KALDIGI YERDEN devam (" + core::human(static_cast<double>(existing)) +
                      " / " + core::human(static_cast<double>(size)) + ")");
            if (!fits) {
                _log_recv(peer + " — yetersiz alan, reddedildi.");
                return respond(conn, false, "Yetersiz disk alani");
            }
        } else {
            const auto answer = _ask_user_accept(peer, name, size, free, fits, &conn);
            if (!answer) {
                _log_recv(peer + " — gonderen vazgecti, '" + name + "' teklifi kapandi.");
                return;
            }
            if (!*answer) {
                _log_recv(peer + " — '" + name + "' reddedildi.");
                return respond(conn, false, "Alici reddetti");
            }
            if (!fits) {
                _log_recv(peer + " — yetersiz alan, reddedildi.");
                return respond(conn, false, "Yetersiz disk alani");
            }
        }
        respond(conn, true, "", existing);
        accepted = true;
        if (!resuming) _log_recv(peer + " — '" + name + "' aliniyor (" + core::human(static_cast<double>(size)) + ")…");

        ui_queue.put(ui::RecvProgressMax{size});
        const double start = core::now_seconds();
        ui_queue.put(ui::RecvProgress{existing, size, start, name, existing});
        core::OutFile out(base, part_name, resuming);
        std::vector<char> scratch(core::CHUNK);
        std::int64_t held = existing;
        while (held < size) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, size - held));
            const std::size_t got = conn.recv_to_file(out.fd(), want, scratch.data(), scratch.size());
            if (got == 0) throw core::ConnectionError("Aktarim yarida kesildi (parca saklandi — devam edilebilir)");
            held += static_cast<std::int64_t>(got);
            ui_queue.put(ui::RecvProgress{held, size, start, name, existing});
        }
        out.close();
        fs::path dest;
        {
            // Never over an existing file: a name taken meanwhile only pushes us to the next.
            std::lock_guard lk(_dest_lock);
            dest = core::place_no_replace(part, folder, name);
        }
        release.now();  // in place: a new offer of the same file may start at once
        core::send_json(conn, core::json{{"type", "done"}, {"ok", true}});
        _log_recv("✅ Tamamlandi: " + dest.string());
        ui_queue.put(ui::RecvDoneOk{dest.filename().string()});
        ui_queue.put(ui::UpdateFree{});
    } catch (const InvalidOffer& e) {
        try {
            respond(conn, false, e.what());
        } catch (const std::exception&) {
            // The sender is gone; nothing more to tell it.
        }
    } catch (const std::exception& e) {
        _log_recv(peer + " — HATA: " + core::clip(e.what(), LOG_QUOTE_LIMIT));
        if (accepted) core::send_failure(conn, core::clip(e.what(), LOG_QUOTE_LIMIT));
    }
}

std::optional<bool> App::_ask_user_accept(const std::string& peer, const std::string& name, std::int64_t size,
                                          std::int64_t free, bool fits, net::Socket* conn) {
    // The name on one line with its invisible characters shown, so it cannot forge the lines below.
    std::string text = "Gonderen: " + peer + "\n\nDosya: " + core::prompt_text(name) + "\nBoyut: " + core::human(static_cast<double>(size)) +
                       "\nBos alan: " + core::human(static_cast<double>(free));
    if (!fits) text += "\n\n⚠ DIKKAT: Dosya boyutu bos alandan BUYUK!";
    text += "\n\nBu dosya kabul edilsin mi?";

    auto prompt = std::make_shared<Prompt>();
    {
        std::lock_guard lk(_prompts_lock);
        if (_closing) return false;
        _prompts.insert(prompt);
    }
    core::ScopeExit forget([this, prompt] {
        std::lock_guard lk(_prompts_lock);
        _prompts.erase(prompt);
    });
    QMetaObject::invokeMethod(
        this,
        [this, prompt, text] {
            {
                std::lock_guard lk(prompt->m);
                if (prompt->answer) return;  // answered No at closing
            }
            const bool yes = dialogs_.ask_yes_no(root, QString::fromUtf8("Dosya Geliyor — Onay"), QString::fromStdString(text));
            std::lock_guard lk(prompt->m);
            if (!prompt->answer) prompt->answer = yes;
            prompt->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lk(prompt->m);
    // The sender may give up while the question is open: then the question closes, and the file
    // is free for its next offer at once instead of answering "Busy" until someone clicks.
    while (!prompt->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return prompt->answer.has_value(); })) {
        if (!conn || !conn->peer_closed()) continue;
        prompt->answer = false;
        lk.unlock();
        QMetaObject::invokeMethod(
            this,
            [text] {
                // The box carries this connection's own text (its address and port), which no other
                // open question has.
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text() == QString::fromStdString(text))
                        box->reject();
            },
            Qt::QueuedConnection);
        return std::nullopt;
    }
    return *prompt->answer;
}

}  // namespace classic
