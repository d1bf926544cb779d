/*
 * Owns the editor bridge behind one mutex: start builds and starts it once, while status and stop
 * copy the shared pointer under the lock and call into the bridge outside it. join takes the
 * pointer out and drops it, and the destructor runs stop before join, so requests stop coming in
 * before the wait for those under way.
 */
#include "app/bridge.h"

#include "premiere_bridge/premiere_bridge.h"

namespace app {

Bridge::Bridge(Events& events, std::function<json()> state) : events_(events), state_(std::move(state)) {}

Bridge::~Bridge() {
    stop();
    join();
}

void Bridge::set_port(int port) {
    std::lock_guard lk(m_);
    port_ = port;
}

// The bridge is linked into the application, so there is no component to load.
void Bridge::start() {
    std::string failure;
    {
        std::lock_guard lk(m_);
        // A start that comes after the engine began closing (the window's start-up thread) does nothing.
        if (_bridge || closing_) return;
        // The bridge is built and started with the lock held, so two racing starts cannot both
        // make one; it is stored only after its start returns without throwing, so a failed one
        // leaves `_bridge` null.
        auto bridge = std::make_shared<premiere_bridge::PremiereBridge>(state_, port_);
        try {
            bridge->start();
            _bridge = std::move(bridge);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // Logged after the lock is released.
    events_.log("Premiere bridge unavailable: " + failure);
}

json Bridge::status() {
    std::shared_ptr<premiere_bridge::PremiereBridge> bridge;
    int port = 0;
    {
        std::lock_guard lk(m_);
        bridge = _bridge;
        port = port_;
    }
    // When nothing runs, the port shown is the configured one, not a bound one.
    if (!bridge) return json{{"running", false}, {"port", port}, {"panel", "off"}};
    const auto ago = bridge->panel_seen_ago();
    // No sighting gives "never", one under CONNECTED_SECONDS ago gives "connected", any older one
    // "idle".
    const char* panel = !ago ? "never" : (*ago < premiere_bridge::CONNECTED_SECONDS ? "connected" : "idle");
    return json{{"running", true},
                {"port", bridge->port()},
                {"panel", panel},
                {"seen_ago", ago ? json(static_cast<std::int64_t>(*ago)) : json(nullptr)}};
}

void Bridge::stop() {
    std::shared_ptr<premiere_bridge::PremiereBridge> bridge;
    {
        std::lock_guard lk(m_);
        closing_ = true;
        bridge = _bridge;
    }
    // Called outside the lock, so status and start are not held up while the bridge stops.
    if (bridge) bridge->stop();
}

void Bridge::join() {
    std::shared_ptr<premiere_bridge::PremiereBridge> bridge;
    {
        std::lock_guard lk(m_);
        bridge = std::move(_bridge);
        _bridge = nullptr;
    }
    // After this the pointer is null, so status reports not running.
    bridge.reset();  // waits for the requests under way
}

}  // namespace app
