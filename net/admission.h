// The connection budget of one listener (internal to net/): which connections are open, from where,
// since when, and whether they have proved themselves. See ConnectionLimits in socket.h.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/socket.h"

namespace net {

class Admission : public std::enable_shared_from_this<Admission> {
public:
    explicit Admission(ConnectionLimits limits) : limits_(limits) {}

    // One admitted connection. Released (and so no longer evictable) before its descriptor closes,
    // so an eviction never reaches a descriptor number that the system has handed out again.
    class Ticket {
    public:
        ~Ticket() { release(); }
        void trust() noexcept;
        void release() noexcept;
        // Called (under the budget's lock) when this connection is evicted: marks the socket so that
        // its waits end on every system (a shutdown alone does not reliably wake a wait on Windows).
        void on_evict(std::function<void()> mark) noexcept;

    private:
        friend class Admission;
        std::weak_ptr<Admission> owner_;
        std::function<void()> mark_;
        std::string address_;
        platform::NativeSocket fd_{};
        bool trusted_ = false;
        bool evicted_ = false;
        bool released_ = false;
    };

    // Admits the connection on `fd` from `address`, evicting (shutting down) the oldest untrusted
    // connection when a limit is reached and one can make room; null when it cannot be admitted.
    // An evicted connection keeps its descriptor until its thread has closed it; while such
    // connections are closing, at most a quarter more than `total` descriptors are open, and a
    // newcomer beyond that is refused, so a flood cannot outrun the closing.
    std::shared_ptr<Ticket> admit(const std::string& address, platform::NativeSocket fd);

    int open_connections() const;

private:
    void release(Ticket& t) noexcept;
    void trust(Ticket& t) noexcept;
    // The oldest untrusted connection, from `address` when it is given.
    std::list<Ticket*>::iterator oldest_untrusted(const std::string* address);

    const ConnectionLimits limits_;
    mutable std::mutex m_;
    std::list<Ticket*> order_;  // admitted and not released, oldest first
    std::map<std::string, int> per_address_;
    int closing_ = 0;  // evicted, descriptor not yet closed
};

}  // namespace net
