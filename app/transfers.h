// Running transfers by id (what Cancel reaches) and every open peer connection (woken when the engine
// shuts down). Sends and receives share one sequence of ids. One lock; no threads, no events.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "core/json.h"

namespace net {
class Socket;
}  // namespace net

namespace app {

using core::json;

class Transfers {
public:
    Transfers() = default;
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // A new id for a transfer, for its events and for Cancel.
    std::int64_t new_id();
    // A transfer that Cancel can reach: opened with its id (a send's socket follows once connected;
    // a receive is opened with its own), closed before its socket closes.
    void open(std::int64_t id, net::Socket* receiving = nullptr);
    void attach(std::int64_t id, net::Socket* sock);
    void close(std::int64_t id);
    bool cancelled(std::int64_t id) const;

    // Ends one running transfer, sending or receiving, by the id its events carry: only its
    // connection closes, the receiver keeps what arrived for a later resume, and the history
    // records it as cancelled.
    json cancel(const json& id);
    std::size_t running() const;

    // Peer connections open now; once stopped, every one (and any later) is shut down at once.
    void track(net::Socket* s);
    void untrack(net::Socket* s);
    // Shuts every open connection down without waiting for anything.
    void stop();

private:
    struct Active {
        net::Socket* sock = nullptr;
        bool cancelled = false;
        bool receiving = false;  // Cancel stops only its reading: it still tells the sender why
    };
    mutable std::mutex m_;  // guards everything below
    std::int64_t seq_ = 0;
    std::map<std::int64_t, Active> active_;
    std::set<net::Socket*> conns_;
    bool closing_ = false;
};

}  // namespace app
