// The editor bridge's side of Api: its state for the panel, starting it once at start-up, and the
// status that the settings view shows.
#include "app/api.h"
#include "premiere_bridge/premiere_bridge.h"

namespace app {

void Api::set_bridge_port(int port) {
    std::lock_guard lk(_bridge_lock);
    _bridge_port = port;
}

json Api::_bridge_state() {
    std::string folder;
    {
        std::lock_guard lk(_listen_lock);
        folder = _listen_folder;  // still the last receive folder after listening stopped
    }
    return json{{"listening", listening.load()}, {"folder", folder}, {"history", _load_hist()}};
}

// The bridge is linked into the application, so there is no component to load; a failure to bind
// (the port taken) leaves it off for the rest of the run.
void Api::_bridge_start() {
    std::lock_guard lk(_bridge_lock);
    // A start that comes after the Api began closing (the window's start-up thread) does nothing:
    // ~Api stops the bridge under this same lock after raising the flag.
    if (_bridge || _closing.load()) return;
    auto bridge = std::make_shared<premiere_bridge::PremiereBridge>([this] { return _bridge_state(); }, _bridge_port);
    try {
        bridge->start();
        _bridge = std::move(bridge);
    } catch (const std::exception& e) {
        _bridge = nullptr;
        _log(std::string("Premiere bridge unavailable: ") + e.what());
    }
}

json Api::premiere_status() {
    std::shared_ptr<premiere_bridge::PremiereBridge> bridge;
    int port = 0;
    {
        std::lock_guard lk(_bridge_lock);
        bridge = _bridge;
        port = _bridge_port;
    }
    if (!bridge) return json{{"running", false}, {"port", port}, {"panel", "off"}};
    const auto ago = bridge->panel_seen_ago();
    const char* panel = !ago ? "never" : (*ago < premiere_bridge::CONNECTED_SECONDS ? "connected" : "idle");
    return json{{"running", true},
                {"port", bridge->port()},
                {"panel", panel},
                {"seen_ago", ago ? json(static_cast<std::int64_t>(*ago)) : json(nullptr)}};
}

}  // namespace app
