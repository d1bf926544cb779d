// The editor bridge: a read-only HTTP service on 127.0.0.1 that tells the video editor's panel
// whether Vantelo runs and receives ("/ping") and which files arrived recently ("/recent"), so the
// panel can import them. It hands out full paths of received files, so it listens on loopback only
// and answers GET alone; it returns names, paths, sizes, times and batch facts, nothing else.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace net {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace net

namespace premiere_bridge {

using core::json;

inline constexpr int BRIDGE_PORT = 8771;
inline constexpr int BRIDGE_VERSION = 1;
inline constexpr double MAX_LOOKBACK_SECONDS = 21600;  // 6 hours
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
inline constexpr const char* SERVER_TOKEN = "VanteloBridge";
inline constexpr double CONNECTED_SECONDS = 15;     // a younger panel contact counts as connected
inline constexpr double FOLDER_FILE_STEP = 0.0001;  // time between the files of one received folder

// The application's state, asked anew on every request: {"listening", "folder", "history"}.
using StateGetter = std::function<json()>;

// The last panel contact of this process: seconds since the epoch of the latest GET request of any
// path, 0 for never. One value for the whole process, kept across stops and starts of the bridge.
double last_panel_seen();
void note_panel_contact(double when);

// The state from `getter`, with "listening" a boolean, "folder" a text and "history" an array;
// an empty state when there is no getter or it fails.
json read_state(const StateGetter& getter);

// Body of "/ping".
json ping_answer(const json& state);

// Body of "/recent": `now` and the received files of the history newer than `since` (the query
// value, absent or not a number meaning 0) and no older than six hours, oldest first.
json recent_answer(const json& state, const std::optional<std::string>& since, double now);

// Whether a request to the bridge on `port` is addressed to it: a Host of 127.0.0.1:port or
// localhost:port (or none), and no Origin of a web site other than loopback.
bool addressed_to_us(const net::HttpRequest& req, int port);

// One request: one not addressed to us gets 403 and no data; GET notes the panel contact at `now`
// and answers "/ping", "/recent" or 404; any other method gets 501 and is no contact.
net::HttpResponse handle_request(const net::HttpRequest& req, const StateGetter& getter, double now, int port);

class PremiereBridge {
public:
    explicit PremiereBridge(StateGetter state_getter, int port = BRIDGE_PORT);
    ~PremiereBridge();
    PremiereBridge(const PremiereBridge&) = delete;
    PremiereBridge& operator=(const PremiereBridge&) = delete;

    // Binds 127.0.0.1:port and serves on background threads; true, also when already running.
    // Throws std::system_error when the port cannot be bound.
    bool start();

    // Closes the socket; requests under way finish. Failures are ignored.
    void stop();

    bool running() const;

    // The bound port while running, else the configured one.
    int port() const;

    // Seconds since the last panel contact, or absent when there was none in this process.
    std::optional<double> panel_seen_ago() const;

private:
    StateGetter state_getter;
    int _port;
    mutable std::mutex _m;
    std::unique_ptr<net::HttpServer> httpd;  // guarded by _m; null until started
};

}  // namespace premiere_bridge
