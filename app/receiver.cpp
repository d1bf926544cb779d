// Listening and the per-connection handler: offer, PIN test, accept prompt, and the batch form of
// receiving. Partial data lives in hidden staging folders until the item is complete; nothing but
// completing removes it.
#include <openssl/crypto.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/api.h"
#include "app/file_io.h"
#include "app/json_args.h"
#include "app/receive_common.h"
#include "app/scope_exit.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/names.h"
#include "core/wire.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// A backlog of 5 makes the system drop connection attempts in bursts (each costing the sender a
// one-second retry), so a burst of idle connections would delay real transfers.
constexpr int LISTEN_BACKLOG = 128;
constexpr int WRONG_PIN_LIMIT = 5;
constexpr double WRONG_PIN_WINDOW = 60.0;

// Compares digests so the time taken tells nothing about how much of the PIN was right.
bool pin_matches(const std::string& given, const std::string& expected) {
    const std::string a = core::sha1_hex(given), b = core::sha1_hex(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

json Api::start_listening(const json& folder_arg, const json& pin_arg, const json& port_arg) {
    const std::string folder = as_text(folder_arg);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec))
        return json{{"ok", false}, {"error", "Gecerli bir hedef klasor sec"}};
    auto port = as_int(port_arg);
    if (!port) return json{{"ok", false}, {"error", "Port must be a number"}};

    // A second start replaces the first listener rather than leaving it running unseen.
    if (listening.load()) {
        std::lock_guard lk(_listen_lock);
        listening.store(false);
        if (server_sock) server_sock->close();
        server_sock.reset();
    }
    std::shared_ptr<net::Listener> listener;
    try {
        listener = std::make_shared<net::Listener>(net::Listener::open("0.0.0.0", static_cast<int>(*port), LISTEN_BACKLOG));
    } catch (const std::exception& e) {
        return json{{"ok", false}, {"error", e.what()}};
    }
    const std::string pin = as_text(pin_arg);
    const int bound = listener->port();
    {
        std::lock_guard lk(_listen_lock);
        server_sock = listener;
        _listen_folder = folder;
        _listen_pin = pin;
        listening.store(true);
    }
    _workers.spawn([this, listener] { _accept_loop(listener); });
    _phone_start();  // its outcome does not change this result
    _log("Listening started · port " + std::to_string(bound) + " · PIN " + pin);
    return json{{"ok", true}, {"port", bound}};
}

json Api::stop_listening() {
    listening.store(false);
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
    while (listener->is_open()) {
        std::shared_ptr<net::Socket> conn;
        try {
            conn = std::make_shared<net::Socket>(listener->accept());
        } catch (const std::exception&) {
            return;  // closing the listener ends the loop
        }
        const std::string ip = conn->remote_address();
        const int port = conn->remote_port();
        _workers.spawn([this, conn, ip, port] { _handle_incoming(*conn, ip, port); });
    }
}

bool Api::_pin_throttled(const std::string& peer_ip) {
    std::lock_guard lk(_throttle_lock);
    auto& times = _wrong_pins[peer_ip];
    const double now = core::now_seconds();
    while (!times.empty() && now - times.front() > WRONG_PIN_WINDOW) times.pop_front();
    if (times.empty()) {
        _wrong_pins.erase(peer_ip);
        return false;
    }
    return static_cast<int>(times.size()) >= WRONG_PIN_LIMIT;
}

void Api::_note_wrong_pin(const std::string& peer_ip) {
    std::lock_guard lk(_throttle_lock);
    _wrong_pins[peer_ip].push_back(core::now_seconds());
}

void Api::_handle_incoming(net::Socket& conn, const std::string& peer_ip, int peer_port) {
    const std::string peer = peer_ip + ":" + std::to_string(peer_port);
    _track(&conn);
    conn.set_idle_timeout(_idle_timeout.load());
    try {
        const json offer = core::recv_json(conn);
        if (!offer.is_object() || offer.value("type", json()) != "offer") {
            refuse(conn, "Invalid");
        } else {
            std::string expected;
            {
                std::lock_guard lk(_listen_lock);
                expected = _listen_pin;
            }
            const std::string given = as_text(offer.value("pin", json("")));
            if (_pin_throttled(peer_ip) || !pin_matches(given, expected)) {
                _note_wrong_pin(peer_ip);
                _log(peer + " · yanlis PIN");
                refuse(conn, "Wrong PIN");
            } else if (offer.contains("files")) {
                _recv_batch(conn, peer, peer_ip, offer);
            } else {
                _recv_single(conn, peer, peer_ip, offer);
            }
        }
    } catch (const std::exception& e) {
        _log(peer + " · HATA: " + e.what());
    }
    _untrack(&conn);
    conn.close();
}

bool Api::_ask(const std::string& peer, const std::string& name, std::int64_t size, std::int64_t free_b, bool fits,
               bool is_folder) {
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
    json payload;
    payload["rid"] = rid;
    payload["peer"] = peer;
    payload["name"] = name;
    payload["size"] = size;
    payload["size_h"] = core::human(static_cast<double>(size));
    payload["free_h"] = core::human(static_cast<double>(free_b));
    payload["fits"] = fits;
    payload["is_folder"] = is_folder;
    _emit("incoming", payload);
    std::unique_lock lk(_pending_lock);
    prompt->cv.wait(lk, [&] { return prompt->raised; });
    _pending.erase(rid);
    return prompt->ok;
}

bool Api::_claim_item(const fs::path& item) {
    std::lock_guard lk(_items_lock);
    return _items_busy.insert(item).second;
}

void Api::_release_item(const fs::path& item) {
    std::lock_guard lk(_items_lock);
    _items_busy.erase(item);
}

fs::path Api::_move_into_place(const fs::path& source, const fs::path& folder, const std::string& name) {
    // One lock around choosing and claiming the name; the rename itself never replaces anything, so a
    // file another program creates meanwhile only pushes us to the next free name.
    std::lock_guard lk(_dest_lock);
    for (;;) {
        fs::path dest = core::unique_path(folder, name);
        if (rename_no_replace(source, dest)) return dest;
    }
}

namespace {

struct BatchFile {
    std::string rel;
    std::int64_t size;
    fs::path partial;
};

}  // namespace

void Api::_recv_batch(net::Socket& conn, const std::string& peer, const std::string& peer_ip, const json& offer) {
    fs::path folder;
    {
        std::lock_guard lk(_listen_lock);
        folder = fs::path(_listen_folder);
    }
    const std::string root = core::safe_filename(as_text(offer.value("root", json("klasor"))));
    const bool is_folder = as_bool(offer.value("is_folder", json(false)));
    const json& files = offer["files"];
    if (!files.is_null() && !files.is_array()) throw std::runtime_error("invalid offer: 'files' is not a list");
    const std::size_t n_entries = files.is_array() ? files.size() : 0;
    const std::int64_t total = int_field(offer, "total", 0);
    const std::int64_t count = int_field(offer, "count", static_cast<std::int64_t>(n_entries));
    const std::string label = is_folder ? root + " · " + std::to_string(count) + " dosya" : root;

    if (n_entries == 0) return refuse(conn, "Bos");
    if (count != static_cast<std::int64_t>(n_entries) || total < 0) return refuse(conn, "Invalid");

    const fs::path staging = folder / core::staging_folder_name(root, total, count);
    if (!_claim_item(staging)) return refuse(conn, "Busy");
    ScopeExit release([this, staging] { _release_item(staging); });
    fs::create_directories(staging);

    std::map<std::string, BatchFile> table;
    std::map<std::string, std::int64_t> held;
    std::vector<std::pair<std::string, std::int64_t>> have_members;
    std::map<std::string, std::size_t> have_index;
    std::int64_t held_total = 0;
    fs::path first_partial;
    for (const auto& entry : files) {
        if (!entry.is_object()) throw std::runtime_error("invalid offer: a file entry is not an object");
        const std::string rel = _safe_rel(entry.value("rel", json("dosya")));
        const std::int64_t size = int_field(entry, "size", 0);
        if (size < 0) throw std::runtime_error("invalid offer: negative size");
        std::string tid = as_text(entry.value("tid", json("")));
        if (tid.empty()) tid = core::transfer_id(root + "/" + rel, size);
        fs::path partial = staging;
        for (const auto& part : fs::path(rel)) partial /= part;
        std::int64_t h = regular_file_size(partial);
        if (h < 0 || h > size) h = 0;
        if (first_partial.empty()) first_partial = partial;
        // An object member is found by a linear search, so the answer is built as a list of members
        // (a later duplicate id replaces the earlier value, as assigning by key would).
        auto [pos, fresh] = have_index.emplace(tid, have_members.size());
        if (fresh) {
            have_members.emplace_back(tid, h);
        } else {
            held_total -= held[tid];
            have_members[pos->second].second = h;
        }
        held[tid] = h;
        held_total += h;
        table[tid] = BatchFile{rel, size, partial};
    }
    json have = json::object();
    for (auto& [tid, h] : have_members) have.get_ref<json::object_t&>().emplace_back(tid, h);

    const bool resuming = held_total > 0;
    const std::int64_t free_b = free_bytes(folder);
    const bool fits = total - held_total <= free_b;
    if (!resuming && !_ask(peer, label, total, free_b, fits, is_folder)) {
        refuse(conn, "Receiver declined");
        _log(label + " declined");
        return;
    }
    if (!fits) return refuse(conn, "Not enough disk space");
    core::send_json(conn, json{{"type", "response"}, {"accept", true}, {"have", have}});

    std::int64_t received = held_total;
    const double t0 = core::now_seconds();
    if (resuming) _log(label + " · RESUMING");
    _emit_progress("recv_progress", label, received, total, held_total, t0);

    std::vector<char> buf(core::CHUNK);
    fs::path made_dir;  // the last folder made, so thousands of files in one folder cost one check
    for (std::int64_t i = 0; i < count; ++i) {
        const json header = core::recv_json(conn);
        if (!header.is_object()) throw std::runtime_error("invalid file header");
        const std::string tid = as_text(header.value("tid", json("")));
        const std::int64_t size = int_field(header, "size", 0);
        auto it = table.find(tid);
        const std::string rel = it != table.end() ? it->second.rel : "ekstra-" + core::safe_filename(tid);
        const fs::path partial = it != table.end() ? it->second.partial : staging / rel;
        const std::int64_t h = held.count(tid) ? held[tid] : 0;
        std::int64_t need = size - h;
        if (need < 0) throw std::runtime_error("invalid file header: size below the bytes held");
        const std::string display = is_folder ? root + " › " + rel : rel;

        if (partial.parent_path() != made_dir) {
            fs::create_directories(partial.parent_path());
            made_dir = partial.parent_path();
        }
        OutFile out(partial, h > 0);
        while (need > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, need));
            const std::size_t got = conn.recv_some(buf.data(), want);
            if (got == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
            out.write_all(buf.data(), got);
            need -= static_cast<std::int64_t>(got);
            received += static_cast<std::int64_t>(got);
            _emit_progress("recv_progress", display, received, total, held_total, t0);
        }
        out.close();
    }

    fs::path dest;
    if (is_folder) {
        dest = _move_into_place(staging, folder, root);
    } else {
        // The first entry's data is taken from where it was written; the rest goes with the staging folder.
        dest = _move_into_place(first_partial, folder, root);
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    core::send_json(conn, json{{"type", "done"}, {"ok", true}});
    const std::string name = dest.filename().string();
    _add_hist("recv", name, total, peer_ip, "completed", dest.string(), is_folder, count);
    _emit("recv_done", json{{"name", name}, {"size", total}});
    _log("✅ Alindi: " + dest.string());
}

}  // namespace app
