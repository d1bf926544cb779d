/*
 * Keeps running transfers by id and every open peer socket under one mutex. A transfer is opened,
 * gets its socket through attach once a send connects, is polled with cancelled and is erased by
 * close. Cancel marks it and shuts its socket now, or attach shuts the socket when it arrives.
 * After stop, track shuts each newly registered socket at once.
 */
#include "app/transfers.h"

#include "app/json_args.h"
#include "net/socket.h"

namespace app {

std::int64_t Transfers::new_id() {
    std::lock_guard lk(m_);
    return ++seq_;
}

void Transfers::open(std::int64_t id, net::Socket* receiving) {
    std::lock_guard lk(m_);
    // Only a transfer opened with its own socket counts as receiving; opening an id again resets
    // its cancel mark.
    active_[id] = Active{receiving, false, receiving != nullptr};
}

void Transfers::attach(std::int64_t id, net::Socket* sock) {
    std::lock_guard lk(m_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    it->second.sock = sock;
    if (it->second.cancelled && sock) sock->shutdown();
}

void Transfers::close(std::int64_t id) {
    std::lock_guard lk(m_);
    active_.erase(id);
}

bool Transfers::cancelled(std::int64_t id) const {
    std::lock_guard lk(m_);
    auto it = active_.find(id);
    return it != active_.end() && it->second.cancelled;
}

json Transfers::cancel(const json& id_arg) {
    const auto id = as_int(id_arg);
    std::lock_guard lk(m_);
    // An id that as_int cannot read gets the same reply as one that has already ended.
    auto it = id ? active_.find(*id) : active_.end();
    if (it == active_.end()) return json{{"ok", false}, {"error", "That transfer has already ended"}};
    it->second.cancelled = true;
    // Its own thread sees the connection end and reports the cancel (a receive to its sender too);
    // a sender still connecting finds the mark once it is connected.
    if (it->second.sock && it->second.receiving)
        it->second.sock->shutdown_receive();
    else if (it->second.sock)
        it->second.sock->shutdown();
    return json{{"ok", true}};
}

std::size_t Transfers::running() const {
    std::lock_guard lk(m_);
    return active_.size();
}

void Transfers::track(net::Socket* s) {
    std::lock_guard lk(m_);
    conns_.insert(s);
    if (closing_) s->shutdown();
}

void Transfers::untrack(net::Socket* s) {
    std::lock_guard lk(m_);
    conns_.erase(s);
}

void Transfers::stop() {
    std::lock_guard lk(m_);
    closing_ = true;
    for (auto* s : conns_) s->shutdown();
}

}  // namespace app
