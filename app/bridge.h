// The editor bridge: the panel's local server, started once at start-up, and the status the settings
// view shows. One lock over the bridge and its port; the bridge's own request threads ask `state` for
// what they serve (with no lock of this component held).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/events.h"

namespace premiere_bridge {
class PremiereBridge;
}  // namespace premiere_bridge

namespace app {

class Bridge {
public:
    // `state`: {listening, folder, history} for the panel.
    Bridge(Events& events, std::function<json()> state);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts serving (once); a failure to bind (the port taken) leaves it off for the rest of the run.
    void start();
    // premiere_status: running, port, panel ("connected", "idle", "never", "off") and seen_ago.
    json status();
    // The bridge's port (8771); tests use 0 for a free one. Takes effect at the next start.
    void set_port(int port);

    // Stops taking requests (and any later start), without waiting.
    void stop();
    // Waits for the requests under way.
    void join();

private:
    Events& events_;
    const std::function<json()> state_;
    std::mutex m_;  // guards the three below
    std::shared_ptr<premiere_bridge::PremiereBridge> _bridge;  // null: not running
    int port_ = 8771;  // premiere_bridge::BRIDGE_PORT
    bool closing_ = false;
};

}  // namespace app
