// Listening and the per-connection handler: offer, PIN test, accept prompt, and the batch form of
// receiving. Partial data lives in hidden staging folders until the item is complete; nothing but
// completing removes it.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>

#include "app/api.h"
#include "app/batch_table.h"
#include "core/file_io.h"
#include "app/json_args.h"
#include "app/receive_common.h"
#include "core/scope_exit.h"
#include "core/bounded_json.h"
#include "core/byte_budget.h"
#include "core/constants.h"
#include "core/text.h"
#include "core/format.h"
#include "core/names.h"
#include "core/place.h"
#include "core/data_dir.h"
#include "core/secure_handshake.h"
#include "core/streamed_json.h"
#include "core/wire.h"
#include "core/write_pool.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// A backlog of 5 makes the system drop connection attempts in bursts (each costing the sender a
// one-second retry), so a burst of idle connections would delay real transfers.
constexpr int LISTEN_BACKLOG = 128;
// The peer port's connection caps: enough for many senders at once (each transfer is one
// connection), few enough that the threads and descriptors they cost stay small. Lowered to 40% of
// the process's descriptors where that is less (the HTTP services take a tenth each; connections
// being evicted may add a quarter for a moment).
constexpr net::ConnectionLimits PEER_LIMITS{256, 32};
// An accept loop that meets this many unexpected failures in a row gives up listening.
constexpr int ACCEPT_FAILURES_LIMIT = 50;

std::shared_ptr<net::Listener> open_peer_listener(int port) {
    return std::make_shared<net::Listener>(
        net::Listener::open("0.0.0.0", port, LISTEN_BACKLOG, net::fit_to_descriptors(PEER_LIMITS, 0.4)));
}

// Small files of a batch are written by this many helpers, with at most this much waiting.
std::size_t write_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }
constexpr std::size_t WRITE_QUEUE_BYTES = 4 * 1024 * 1024;

}  // namespace

json Api::start_listening(const json& folder_arg, const json& pin_arg, const json& port_arg) {
    const std::string folder = as_text(folder_arg);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec))
        return json{{"ok", false}, {"error", "Gecerli bir hedef klasor sec"}};
    auto port = as_int(port_arg);
    if (!port) return json{{"ok", false}, {"error", "Port must be a number"}};
    const std::string pin = as_text(pin_arg);
    if (!core::valid_pin(pin)) return json{{"ok", false}, {"error", core::PIN_RULE}};
    if (_pin_budget.retired(pin)) return json{{"ok", false}, {"error", core::PIN_RETIRED}};

    // One change of listening at a time (stops and failures take the same lock), so the phone server
    // and the announcement always follow the last one. The new listener is bound first; only once
    // that worked does it replace the running one, so a failed second start leaves the first listening.
    std::lock_guard start_lk(_start_lock);
    std::shared_ptr<net::Listener> listener;
    try {
        listener = open_peer_listener(static_cast<int>(*port));
    } catch (const std::system_error& e) {
        // Binding the same port as the running listener fails while it holds it: then the old one
        // gives way first (a restart on the same port), and is restored when the new bind fails.
        std::shared_ptr<net::Listener> old;
        {
            std::lock_guard lk(_listen_lock);
            old = server_sock;
        }
        if (!old || old->port() != *port || e.code() != std::errc::address_in_use)
            return json{{"ok", false}, {"error", e.what()}};
        try {
            old->close();
            listener = open_peer_listener(static_cast<int>(*port));
        } catch (const std::exception& e2) {
            std::lock_guard lk(_listen_lock);
            if (server_sock == old) {
                server_sock.reset();
                listening.store(false);
            }
            return json{{"ok", false}, {"error", e2.what()}};
        }
    }
    const int bound = listener->port();
    std::shared_ptr<net::Listener> replaced;
    {
        std::lock_guard lk(_listen_lock);
        replaced = std::move(server_sock);
        server_sock = listener;
        _listen_folder = folder;
        _listen_pin = pin;
        _pin_budget.set_pin(pin);
        listening.store(true);
    }
    if (replaced) replaced->close();
    try {
        _workers.spawn([this, listener] { _accept_loop(listener); });
    } catch (const std::exception& e) {
        std::lock_guard lk(_listen_lock);
        listener->close();
        if (server_sock == listener) server_sock.reset();
        listening.store(false);
        return json{{"ok", false}, {"error", e.what()}};
    }
    _phone_start();  // its outcome does not change this result
    _nearby_announce_start(bound);
    _log("Listening started · port " + std::to_string(bound) + " · PIN " + pin);
    return json{{"ok", true}, {"port", bound}};
}

json Api::stop_listening() {
    // After a start that runs now, never inside it: the phone server and the announcement it
    // starts are then stopped here too.
    std::lock_guard start_lk(_start_lock);
    listening.store(false);
    _nearby_announce_stop();
    {
        std::lock_guard lk(_listen_lock);
        if (server_sock) server_sock->close();
        server_sock.reset();
    }
    _phone_stop();
    _log("Listening stopped");
    return json{{"ok", true}};
}

json Api::answer_incoming(const json& rid, const json& ok) {
    std::lock_guard lk(_pending_lock);
    auto it = _pending.find(as_text(rid));
    if (it != _pending.end()) {
        it->second->ok = as_bool(ok);
        it->second->raised = true;
        it->second->cv.notify_all();
    }
    return json{{"ok", true}};
}

void Api::_accept_loop(std::shared_ptr<net::Listener> listener) {
    int failures = 0;
    while (listener->is_open()) {
        std::shared_ptr<net::Socket> conn;
        try {
            conn = std::make_shared<net::Socket>(listener->accept());
            failures = 0;
        } catch (const net::ListenerClosed&) {
            return;
        } catch (const std::exception& e) {
            // Shortages are survived inside accept; anything else is logged and retried, and only a
            // listener that keeps failing is given up, saying so.
            if (++failures < ACCEPT_FAILURES_LIMIT) {
                _log("Accepting a connection failed: " + std::string(e.what()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            _listener_failed(listener, e.what());
            return;
        }
        const std::string ip = conn->remote_address();
        const int port = conn->remote_port();
        try {
            _workers.spawn([this, conn, ip, port] { _handle_incoming(*conn, ip, port); });
        } catch (const std::exception& e) {
            // No thread for it: the connection closes with `conn`, and every counter is as it was.
            _log(ip + ":" + std::to_string(port) + " · HATA: " + e.what());
        }
    }
}

void Api::_listener_failed(const std::shared_ptr<net::Listener>& listener, const std::string& error) {
    {
        std::lock_guard start_lk(_start_lock);
        {
            std::lock_guard lk(_listen_lock);
            if (server_sock != listener) return;  // replaced or stopped meanwhile
            server_sock.reset();
            listening.store(false);
        }
        listener->close();
        _phone_stop();
        _nearby_announce_stop();
    }
    _log("Listening stopped: " + error);
    _emit("listen_error", json{{"error", error}});
}

void Api::_handle_incoming(net::Socket& conn, const std::string& peer_ip, int peer_port) {
    const std::string peer = peer_ip + ":" + std::to_string(peer_port);
    _track(&conn);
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
                _log(peer + " · too many offers arriving at once, refused");
                refuse(conn, "Busy");
            } catch (const core::JsonTooComplex& e) {
                _log(peer + " · " + e.what());
                refuse(conn, "Invalid");
            }
            return false;
        };
        std::string expected;
        {
            std::lock_guard lk(_listen_lock);
            expected = _listen_pin;
        }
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
                _log("Too many wrong PINs from many addresses: the receiver may be under attack; senders that have "
                     "not proved the PIN before are slowed down");
            if (gate == core::PinGate::address_locked) {
                _log(peer + " · yanlis PIN");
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
        } else if (head.value("type", json()) == "secure") {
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
                    _log(peer + " · " + core::clip(hs.detail, LOG_QUOTE_LIMIT));
                } else {
                    end_test(false);
                    conn.start_tls(net::TlsRole::server, hs.psk.bytes);
                    conn.set_trusted();
                    _pin_guard.note_proven(peer_ip);
                    _log(peer + " · sifreli baglanti (encrypted, PIN verified)");
                    // The offer deadline still runs: it covers the exchange up to the offer inside.
                    // That offer carries no PIN (the exchange proved it); one sent anyway is ignored.
                    if (!read_head()) {
                        // refused above
                    } else if (head.value("type", json()) != "offer") {
                        refuse(conn, "Invalid");
                    } else {
                        _serve_offer(conn, peer, peer_ip, frame, share);
                    }
                }
            }
        } else if (head.value("type", json()) != "offer") {
            refuse(conn, "Invalid");
        } else if (_require_encryption()) {
            _log(peer + " · sifresiz gonderen (unencrypted) refused: Encryption required");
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
                _log(peer + " · sifresiz gonderen (unencrypted)");
                _serve_offer(conn, peer, peer_ip, frame, share);
            }
        }
    } catch (const PromptWithdrawn& w) {
        // The receive has unwound, so its item is free again before anyone hears of the withdrawal.
        _log(peer + " · HATA: " + w.what());
        _emit("incoming_closed", json{{"rid", w.rid}, {"name", w.name}});
    } catch (const std::exception& e) {
        _log(peer + " · HATA: " + core::clip(e.what(), LOG_QUOTE_LIMIT));
    }
    _untrack(&conn);
    conn.close();
}

void Api::_serve_offer(net::Socket& conn, const std::string& peer, const std::string& peer_ip, std::string& frame,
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
        _log(peer + " · " + e.what());
        refuse(conn, "Invalid");
        return;
    }
    std::string().swap(frame);
    share.release();
    if (!offer.is_object()) return;
    // A device that proved the PIN: sending to it later never falls back to plain.
    if (conn.is_tls()) {
        if (const std::string device = device_of(offer); !device.empty()) _remember_secure("", 0, device);
    }
    conn.set_trusted();
    conn.set_deadline(std::chrono::milliseconds(0));
    if (offer.contains("files"))
        _recv_batch(conn, peer, peer_ip, offer, table);
    else
        _recv_single(conn, peer, peer_ip, offer);
}

bool Api::_ask(const std::string& peer, const std::string& name, std::int64_t size, std::int64_t free_b, bool fits,
               bool is_folder, const net::Socket* conn) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", core::now_seconds());
    const std::string rid = std::string(stamp) + "-" +
                            std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                            std::to_string(_rid_seq.fetch_add(1));
    auto prompt = std::make_shared<Pending>();
    {
        std::lock_guard lk(_pending_lock);
        if (_closing.load()) return false;
        _pending[rid] = prompt;
    }
    // The name on one line with its invisible characters shown, so it cannot forge the prompt's
    // other lines or hide its real extension.
    const std::string shown = core::prompt_text(name);
    json payload;
    payload["rid"] = rid;
    payload["peer"] = peer;
    payload["name"] = shown;
    payload["size"] = size;
    payload["size_h"] = core::human(static_cast<double>(size));
    payload["free_h"] = core::human(static_cast<double>(free_b));
    payload["fits"] = fits;
    payload["is_folder"] = is_folder;
    payload["secure"] = conn && conn->is_tls();
    _emit("incoming", payload);
    std::unique_lock lk(_pending_lock);
    // No time limit for the user; a glance at the connection four times a second notices a sender
    // that gave up, so its item is not held by a prompt nobody can act on.
    while (!prompt->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return prompt->raised; })) {
        if (conn && conn->peer_closed()) {
            _pending.erase(rid);
            throw PromptWithdrawn(rid, shown);  // told once the item's claim has been given back
        }
    }
    _pending.erase(rid);
    return prompt->ok;
}

bool Api::_claim_item(const fs::path& item) { return _items.claim(item); }

void Api::_release_item(const fs::path& item) { _items.release(item); }

fs::path Api::_move_into_place(const fs::path& source, const fs::path& folder, const std::string& name) {
    // One lock around choosing and claiming the name; the rename itself never replaces anything, so a
    // file another program creates meanwhile only pushes us to the next free name.
    std::lock_guard lk(_dest_lock);
    return core::place_no_replace(source, folder, name);
}

namespace {

// "a/b/c.txt" → ("a/b", "c.txt").
std::pair<std::string, std::string> split_rel(const std::string& rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The folders of one staging folder, reached without following links. A folder stays open while
// the write queue holds files for it or it is among the last few opened, and is then found again
// by its path: files that alternate between folders share one descriptor per folder instead of
// opening one each.
class StagingDirs {
public:
    explicit StagingDirs(const core::SafeDir& stage) : stage_(stage) {}
    // The folder at `rel_dir` ("" for the staging folder itself); empty when missing and not `create`.
    std::shared_ptr<const core::SafeDir> at(const std::string& rel_dir, bool create) {
        const auto known = open_.find(rel_dir);
        if (known != open_.end())
            if (auto dir = known->second.lock()) return dir;
        auto dir = std::make_shared<const core::SafeDir>(stage_.sub_path(rel_dir, create));
        if (!dir->valid()) return dir;  // missing: looked for again next time
        if (open_.size() >= sweep_at_) {
            std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
            sweep_at_ = std::max<std::size_t>(MIN_SWEEP, 2 * open_.size());
        }
        open_[rel_dir] = dir;
        recent_[next_recent_++ % recent_.size()] = dir;
        return dir;
    }

private:
    static constexpr std::size_t MIN_SWEEP = 64;
    const core::SafeDir& stage_;
    std::unordered_map<std::string, std::weak_ptr<const core::SafeDir>> open_;
    std::size_t sweep_at_ = MIN_SWEEP;  // closed folders are forgotten once the table reaches this
    std::array<std::shared_ptr<const core::SafeDir>, 8> recent_;  // kept open though nothing waits
    std::size_t next_recent_ = 0;
};

}  // namespace

void Api::_recv_batch(net::Socket& conn, const std::string& peer, const std::string& peer_ip, const json& offer,
                      BatchTable& table) {
    fs::path folder;
    {
        std::lock_guard lk(_listen_lock);
        folder = fs::path(_listen_folder);
    }
    const std::string root = core::safe_filename(as_text(offer.value("root", json("klasor"))));
    const bool is_folder = as_bool(offer.value("is_folder", json(false)));
    const json& files = offer["files"];
    if (!files.is_null() && !files.is_array()) throw std::runtime_error("invalid offer: 'files' is not a list");
    const std::size_t n_entries = table.count();
    const std::int64_t total = int_field(offer, "total", 0);
    const std::int64_t count = int_field(offer, "count", static_cast<std::int64_t>(n_entries));
    const std::string label = is_folder ? root + " · " + std::to_string(count) + " dosya" : root;

    if (n_entries == 0) return refuse(conn, "Bos");
    if (count != static_cast<std::int64_t>(n_entries) || total < 0) return refuse(conn, "Invalid");

    const std::string staging_name = table.staging_folder_name(root, is_folder, total);
    const fs::path staging = folder / staging_name;
    if (!_claim_item(staging)) return refuse(conn, "Busy");
    core::ScopeExit release([this, staging] { _release_item(staging); });

    const core::SafeDir base = core::SafeDir::open(folder);
    table.index(root);
    std::int64_t held_total = 0;
    try {
        // Held bytes are read from a staging folder left by an earlier connection, if there is one;
        // a new one is made only once the offer has been accepted.
        core::SafeDir stage = base.sub(staging_name, false);
        StagingDirs dirs(stage);
        for (auto& f : table.files()) {
            std::int64_t h = -1;
            if (stage.valid()) {
                const auto [dir, name] = split_rel(f.rel);
                const auto d = dirs.at(dir, false);
                if (d->valid()) h = d->file_size(name);
            }
            f.held = h < 0 || h > f.size ? 0 : h;
            if (f.names_id) held_total += f.held;  // each id counts once
        }
    } catch (const core::EntryRefused& e) {
        _log(peer + " · HATA: " + e.what());
        release.now();  // free before the sender hears why, so it may offer again at once
        return refuse(conn, e.what());
    }
    const std::string first_rel = table.files().front().rel;

    const bool resuming = held_total > 0;
    const std::int64_t free_b = free_bytes(folder);
    const bool fits = total - held_total <= free_b;
    if (!resuming && !_ask(peer, label, total, free_b, fits, is_folder, &conn)) {
        refuse(conn, "Receiver declined");
        _emit("recv_end", json{{"name", label}, {"state", "declined"}, {"msg", "Declined"}});
        _log(label + " declined");
        return;
    }
    if (!fits) return refuse(conn, "Not enough disk space");
    core::SafeDir stage;
    try {
        stage = base.sub(staging_name, true);
    } catch (const core::EntryRefused& e) {
        _log(peer + " · HATA: " + e.what());
        release.now();  // free before the sender hears why, so it may offer again at once
        return refuse(conn, e.what());
    }
    _receive_tracked(conn, peer_ip, ReceiveItem{label, total, is_folder, count}, [&](std::int64_t id) {
        core::ScopeExit free_on_failure = release_on_failure(release);
        core::send_frame(conn, table.acceptance(conn.is_tls() ? core::get_device_id() : std::string()));

        std::int64_t received = held_total;
        const double t0 = core::now_seconds();
        if (resuming) _log(label + " · RESUMING");
        _emit_progress("recv_progress", label, received, total, held_total, t0, id);

        std::vector<char> buf(core::CHUNK);
        StagingDirs dirs(stage);
        core::WritePool writes(write_threads(), WRITE_QUEUE_BYTES);
        std::set<std::string> extras;
        for (std::int64_t i = 0; i < count; ++i) {
            const json header = core::recv_json(conn);
            if (!header.is_object()) throw std::runtime_error("invalid file header");
            const std::string tid = as_text(header.value("tid", json("")));
            const std::int64_t size = int_field(header, "size", 0);
            BatchTable::File* found = table.find(tid);
            std::string rel;
            std::int64_t h = 0;
            if (found) {
                // Only what the user approved is written: the size the offer listed, once.
                BatchTable::File& f = *found;
                if (size != f.size) throw std::runtime_error("invalid file header: size differs from the offer for " + f.rel);
                if (f.written) throw std::runtime_error("invalid file header: " + f.rel + " sent twice");
                f.written = true;
                rel = f.rel;
                h = f.held;
            } else {
                rel = "ekstra-" + core::safe_filename(tid);
                if (!extras.insert(rel).second) throw std::runtime_error("invalid file header: " + rel + " sent twice");
            }
            std::int64_t need = size - h;
            if (need < 0) throw std::runtime_error("invalid file header: size below the bytes held");
            if (need > total - received) throw std::runtime_error("invalid file header: more data than the offer's total");
            const std::string display = is_folder ? root + " › " + rel : rel;

            const auto [dir, name] = split_rel(rel);
            const std::shared_ptr<const core::SafeDir> into = dirs.at(dir, true);
            if (need <= static_cast<std::int64_t>(core::CHUNK)) {
                // What fits in one piece is read whole and written by a helper while this thread
                // reads on.
                std::string data(static_cast<std::size_t>(need), '\0');
                std::size_t got = 0;
                try {
                    while (got < data.size()) {
                        const std::size_t r = conn.recv_some(data.data() + got, data.size() - got);
                        if (r == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
                        got += r;
                    }
                } catch (...) {
                    // What came of this file is kept too, so a resume asks only for the rest.
                    data.resize(got);
                    writes.write(into, name, h > 0, std::move(data));
                    throw;
                }
                writes.write(into, name, h > 0, std::move(data));
                if (need == 0) continue;
                received += need;
                _emit_progress("recv_progress", display, received, total, held_total, t0, id);
                continue;
            }
            core::OutFile out(*into, name, h > 0);
            while (need > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, need));
                const std::size_t got = conn.recv_to_file(out.fd(), want, buf.data(), buf.size());
                if (got == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
                need -= static_cast<std::int64_t>(got);
                received += static_cast<std::int64_t>(got);
                _emit_progress("recv_progress", display, received, total, held_total, t0, id);
            }
            out.close();
        }
        writes.finish();

        fs::path dest;
        if (is_folder) {
            dest = _move_into_place(staging, folder, root);
        } else {
            // The first entry's data is taken from where it was written; the rest goes with the staging folder.
            fs::path first_partial = staging;
            for (const auto& part : fs::path(first_rel)) first_partial /= part;
            dest = _move_into_place(first_partial, folder, root);
            std::error_code ec;
            fs::remove_all(staging, ec);
        }
        // The item is in place: a new offer of it may start at once, even before this one is recorded.
        release.now();
        core::send_json(conn, json{{"type", "done"}, {"ok", true}});
        const std::string name = dest.filename().string();
        _add_hist("recv", name, total, peer_ip, "completed", dest.string(), is_folder, count, nullptr, "",
                  conn.is_tls());
        _emit("recv_done", json{{"name", name}, {"size", total}, {"id", id}, {"path", dest.string()}});
        _log("✅ Alindi: " + dest.string());
    });
}

}  // namespace app
