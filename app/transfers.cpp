// Running transfers by id: what Cancel reaches, and how a receive that does not complete is told.
#include "app/api.h"
#include "app/json_args.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"

namespace app {

json Api::cancel_transfer(const json& id_arg) {
    const auto id = as_int(id_arg);
    std::lock_guard lk(_active_lock);
    auto it = id ? _active.find(*id) : _active.end();
    if (it == _active.end()) return json{{"ok", false}, {"error", "That transfer has already ended"}};
    it->second.cancelled = true;
    // Its own thread sees the connection end and reports the cancel (a receive to its sender too);
    // a sender still connecting finds the mark once it is connected.
    if (it->second.sock && it->second.receiving)
        it->second.sock->shutdown_receive();
    else if (it->second.sock)
        it->second.sock->shutdown();
    return json{{"ok", true}};
}

std::size_t Api::work_in_progress() {
    std::size_t n;
    {
        std::lock_guard lk(_active_lock);
        n = _active.size();
    }
    std::lock_guard lk(_pending_lock);
    return n + _pending.size();
}

void Api::_transfer_open(std::int64_t id, net::Socket* receiving) {
    std::lock_guard lk(_active_lock);
    _active[id] = ActiveTransfer{receiving, false, receiving != nullptr};
}

void Api::_transfer_attach(std::int64_t id, net::Socket* sock) {
    std::lock_guard lk(_active_lock);
    auto it = _active.find(id);
    if (it == _active.end()) return;
    it->second.sock = sock;
    if (it->second.cancelled) sock->shutdown();
}

void Api::_transfer_close(std::int64_t id) {
    std::lock_guard lk(_active_lock);
    _active.erase(id);
}

bool Api::_transfer_cancelled(std::int64_t id) {
    std::lock_guard lk(_active_lock);
    auto it = _active.find(id);
    return it != _active.end() && it->second.cancelled;
}

void Api::_receive_tracked(net::Socket& conn, const std::string& peer_ip, const ReceiveItem& item,
                           const std::function<void(std::int64_t id)>& body) {
    const std::int64_t id = _new_transfer_id();
    _transfer_open(id, &conn);
    core::ScopeExit close([this, id] { _transfer_close(id); });
    try {
        body(id);
    } catch (const std::exception& e) {
        if (!_transfer_cancelled(id)) {
            _emit("recv_end", json{{"id", id}, {"name", item.label}, {"state", "error"},
                                   {"msg", core::clip(e.what(), LOG_QUOTE_LIMIT)}});
            core::send_failure(conn, core::clip(e.what(), LOG_QUOTE_LIMIT));
            throw;
        }
        close.now();
        core::send_failure(conn, core::CANCELLED_BY_RECEIVER);
        _add_hist("recv", item.label, item.total, peer_ip, "cancelled", "", item.is_folder, item.count, nullptr, "",
                  conn.is_tls());
        _emit("recv_end", json{{"id", id},
                               {"name", item.label},
                               {"state", "cancelled"},
                               {"msg", "Cancelled — what arrived is kept, and sending it again resumes"}});
        _log(item.label + " · cancelled");
    }
}

}  // namespace app
