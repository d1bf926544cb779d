#include "app/receiver.h"

#include <filesystem>
#include <thread>

#include "net/socket.h"
#include "platform/paths.h"
#include "platform/socket.h"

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
// How long a restart on the same port waits for the old listener to let the port go.
constexpr std::chrono::seconds RELEASE_WAIT{5};

std::shared_ptr<net::Listener> open_peer_listener(int port) {
    return std::make_shared<net::Listener>(
        net::Listener::open("0.0.0.0", port, LISTEN_BACKLOG, net::fit_to_descriptors(PEER_LIMITS, 0.4)));
}

}  // namespace

Receiver::Receiver(Intake::Shared shared, std::function<void(const ListenState&)> listen_changed)
    : events_(shared.events),
      listen_changed_(std::move(listen_changed)),
      intake_(
          shared,
          [this] {
              std::lock_guard lk(m_);
              return _listen_pin;
          },
          [this] {
              std::lock_guard lk(m_);
              return _listen_folder;
          }) {}

Receiver::~Receiver() {
    shutdown();
    join();
}

json Receiver::start(const std::string& folder, const std::string& pin, std::optional<std::int64_t> port) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(platform::path_from_utf8(folder), ec))
        return json{{"ok", false}, {"error", "Gecerli bir hedef klasor sec"}};
    if (!port) return json{{"ok", false}, {"error", "Port must be a number"}};
    if (!core::valid_pin(pin)) return json{{"ok", false}, {"error", core::PIN_RULE}};
    if (intake_.pin_retired(pin)) return json{{"ok", false}, {"error", core::PIN_RETIRED}};

    // One change of listening at a time, under the one lock; what follows from it (the phone server,
    // the announcement) is published afterwards, each change with a higher generation.
    std::shared_ptr<net::Listener> listener, replaced;
    ListenState published;
    json failed;
    {
        std::lock_guard lk(m_);
        if (closing_) return json{{"ok", false}, {"error", "Vantelo is closing"}};
        try {
            listener = open_peer_listener(static_cast<int>(*port));
        } catch (const std::system_error& e) {
            // Binding the same port as the running listener fails while it holds it: then the old one
            // gives way first (a restart on the same port); when the new bind fails too, nothing listens.
            if (!server_sock || server_sock->port() != *port || !platform::port_taken(e.code()))
                return json{{"ok", false}, {"error", e.what()}};
            try {
                _release(std::move(server_sock));
                listener = open_peer_listener(static_cast<int>(*port));
            } catch (const std::exception& e2) {
                server_sock.reset();
                listening = false;
                published = _next_state();
                failed = json{{"ok", false}, {"error", e2.what()}};
            }
        }
        if (failed.is_null()) {
            replaced = std::move(server_sock);
            try {
                workers_.spawn([this, listener] { _accept_loop(listener); });
                server_sock = listener;
                _listen_folder = folder;
                _listen_pin = pin;
                intake_.set_pin(pin);
                listening = true;
            } catch (const std::exception& e) {
                listener->close();
                listening = false;
                failed = json{{"ok", false}, {"error", e.what()}};
            }
            published = _next_state();
        }
    }
    if (replaced && replaced != listener) replaced->close();
    listen_changed_(published);
    if (!failed.is_null()) return failed;
    const int bound = published.port;
    events_.log("Listening started · port " + std::to_string(bound) + " · PIN " + pin);
    return json{{"ok", true}, {"port", bound}};
}

json Receiver::stop() {
    std::shared_ptr<net::Listener> closed;
    ListenState published;
    {
        std::lock_guard lk(m_);
        closed = std::move(server_sock);
        server_sock = nullptr;
        listening = false;
        published = _next_state();
    }
    if (closed) closed->close();
    listen_changed_(published);
    events_.log("Listening stopped");
    return json{{"ok", true}};
}

void Receiver::_release(std::shared_ptr<net::Listener> listener) {
    // The port is free once the listener is gone, not when it is closed: a closed listener's socket
    // lives on until its accept loop has let it go, which on Windows takes up to one accept's wait.
    const std::weak_ptr<net::Listener> gone = listener;
    listener->close();
    listener.reset();
    const auto until = std::chrono::steady_clock::now() + RELEASE_WAIT;
    while (!gone.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ListenState Receiver::state() const {
    std::lock_guard lk(m_);
    return ListenState{generation_, listening, server_sock ? server_sock->port() : 0, _listen_folder};
}

ListenState Receiver::_next_state() {
    return ListenState{++generation_, listening, listening && server_sock ? server_sock->port() : 0, _listen_folder};
}

void Receiver::_accept_loop(std::shared_ptr<net::Listener> listener) {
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
                events_.log("Accepting a connection failed: " + std::string(e.what()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            _listener_failed(listener, e.what());
            return;
        }
        const std::string ip = conn->remote_address();
        const int port = conn->remote_port();
        try {
            workers_.spawn([this, conn, ip, port] { intake_.handle(*conn, ip, port); });
        } catch (const std::exception& e) {
            // No thread for it: the connection closes with `conn`, and every counter is as it was.
            events_.log(ip + ":" + std::to_string(port) + " · HATA: " + e.what());
        }
    }
}

void Receiver::_listener_failed(const std::shared_ptr<net::Listener>& listener, const std::string& error) {
    ListenState published;
    {
        std::lock_guard lk(m_);
        if (server_sock != listener) return;  // replaced or stopped meanwhile
        server_sock.reset();
        listening = false;
        published = _next_state();
    }
    listener->close();
    listen_changed_(published);
    events_.log("Listening stopped: " + error);
    events_.emit("listen_error", json{{"error", error}});
}

void Receiver::shutdown() {
    {
        std::lock_guard lk(m_);
        if (closing_) return;
        closing_ = true;
    }
    stop();  // closing the listener ends the accept loop
}

void Receiver::join() { workers_.wait_all(); }

}  // namespace app
