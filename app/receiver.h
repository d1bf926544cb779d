// The receiver: listening on the peer port (start, stop, a listener that fails) and the accept loop
// that hands each connection to the intake on a thread of its own. One lock over the listener and the
// listening state; after every change it publishes a ListenState, with no lock held, to whoever the
// engine wired (the phone server and the nearby announcement).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/intake.h"
#include "app/listen_state.h"
#include "core/workers.h"

namespace net {
class Listener;
}  // namespace net

namespace app {

class Receiver {
public:
    Receiver(Intake::Shared shared, std::function<void(const ListenState&)> listen_changed);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // start_listening: {ok, port} or {ok: false, error}. A new listener is bound first; only once
    // that worked does it replace the running one, so a failed second start leaves the first listening.
    // `port` is null when the page's value was not a number.
    json start(const std::string& folder, const std::string& pin, std::optional<std::int64_t> port);
    // stop_listening.
    json stop();
    ListenState state() const;

    void set_idle_timeout(std::chrono::milliseconds t) { intake_.set_idle_timeout(t); }
    void set_offer_deadline(std::chrono::milliseconds t) { intake_.set_offer_deadline(t); }

    // Closes the listener and refuses later starts, without waiting; join waits for the accept loop
    // and every connection's thread (Transfers and Prompts wake those).
    void shutdown();
    void join();

private:
    void _accept_loop(std::shared_ptr<net::Listener> listener);
    void _listener_failed(const std::shared_ptr<net::Listener>& listener, const std::string& error);
    // Closes `listener` and waits (boundedly) until its port is free to be bound again.
    static void _release(std::shared_ptr<net::Listener> listener);
    // A new generation of the state; called with m_ held.
    ListenState _next_state();

    Events& events_;
    const std::function<void(const ListenState&)> listen_changed_;
    mutable std::mutex m_;  // guards the six below
    std::shared_ptr<net::Listener> server_sock;
    bool listening = false;
    std::string _listen_folder;  // still the last receive folder after listening stopped
    std::string _listen_pin;
    std::uint64_t generation_ = 0;
    bool closing_ = false;
    Intake intake_;
    core::Workers workers_;  // last: joined before the rest goes
};

}  // namespace app
