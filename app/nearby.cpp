// Nearby receivers: a listening receiver announces where it is on the local network (never its PIN,
// folder or sign-in), and senders keep a short list of those they hear. Discovery only says where a
// receiver is; the PIN still decides who gets in.
#include <unistd.h>

#include "app/api.h"
#include "app/json_args.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/json_file.h"
#include "core/nearby_list.h"
#include "core/nearby_message.h"
#include "core/text.h"
#include "net/nearby_socket.h"
#include "net/socket.h"

namespace app {

namespace {

constexpr auto ANNOUNCE_PERIOD = std::chrono::seconds(5);
constexpr auto FINDER_TURN = std::chrono::milliseconds(500);
// A flood of queries gets at most this many answers a second, a flood of announcements at most this
// many list updates to the page: the cost of a flood is bounded, not proportional to it.
constexpr auto ANSWER_GAP = std::chrono::milliseconds(250);
constexpr double CHANGE_GAP = 0.25;  // seconds

std::filesystem::path visibility_path() { return core::app_data_dir() / "nearby.json"; }

std::string host_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "Vantelo";
    return host;
}

// The group's socket, or null (said in the log) when the system refuses one.
std::shared_ptr<net::NearbySocket> open_nearby_socket(Api& api, const char* failure) {
    try {
        return std::make_shared<net::NearbySocket>();
    } catch (const std::exception& e) {
        api._log(std::string(failure) + e.what());
        return nullptr;
    }
}

json stored_settings() {
    const auto stored = core::_load_json(visibility_path());
    return stored && stored->is_object() ? *stored : json::object();
}

}  // namespace

json Api::get_nearby_visible() { return json(stored_settings().value("visible", json(true)) != false); }

json Api::get_nearby_name() {
    std::string name;
    {
        std::lock_guard lk(_nearby_lock);
        name = _nearby_name_override;
    }
    if (name.empty()) {
        const json stored = stored_settings().value("name", json(""));
        if (stored.is_string()) name = stored.get<std::string>();
    }
    return json{{"name", name.empty() ? host_name() : name}, {"host_name", host_name()}, {"custom", !name.empty()}};
}

json Api::set_nearby_name(const json& name_arg) {
    // Kept to what a datagram carries, and free of control characters; empty means the host name.
    std::string name = core::clip(core::escape_controls(as_text(name_arg)), core::NEARBY_NAME_LIMIT);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    json settings = stored_settings();
    settings["name"] = name;
    core::_save_json(visibility_path(), settings);
    _nearby_reannounce();
    return json{{"ok", true}, {"name", get_nearby_name()["name"]}};
}

void Api::set_nearby_name_for_run(const std::string& name) {
    std::lock_guard lk(_nearby_lock);
    _nearby_name_override = core::clip(core::escape_controls(name), core::NEARBY_NAME_LIMIT);
}

json Api::set_nearby_visible(const json& on) {
    const bool visible = as_bool(on);
    json settings = stored_settings();
    settings["visible"] = visible;
    core::_save_json(visibility_path(), settings);
    if (!visible) _nearby_announce_stop();
    else _nearby_reannounce();
    return json{{"ok", true}, {"visible", visible}};
}

void Api::_nearby_reannounce() {
    std::lock_guard start_lk(_start_lock);  // a stop cannot slip in between the check and the start
    int port = 0;
    {
        std::lock_guard lk(_listen_lock);
        if (listening.load() && server_sock) port = server_sock->port();
    }
    if (port) _nearby_announce_start(port);
}

void Api::_nearby_announce_start(int port) {
    _nearby_announce_stop();
    if (_nearby_hidden.load() || !as_bool(get_nearby_visible()) || _closing.load()) return;
    const auto sock = open_nearby_socket(*this, "Nearby devices cannot see this receiver: ");
    if (!sock) return;
    core::NearbyMessage hello{"announce", get_nearby_name()["name"].get<std::string>(), port, core::APP_VERSION,
                              core::get_device_id(), true};
    {
        std::lock_guard lk(_nearby_lock);
        _announce_sock = sock;
        _announce_msg = hello;
    }
    _workers.spawn([sock, hello] {
        using clock = std::chrono::steady_clock;
        const std::string datagram = core::nearby_datagram(hello);
        auto next = clock::now();
        auto last_answer = next - ANSWER_GAP;  // the first query is answered at once
        std::string got, from;
        // Only closing the socket ends this: a wait that wakes early or any datagram heard just goes round.
        while (!sock->closed()) {
            auto now = clock::now();
            if (now >= next) {
                sock->send(datagram);
                next = now + ANNOUNCE_PERIOD;
                continue;
            }
            if (!sock->receive(got, from, std::chrono::ceil<std::chrono::milliseconds>(next - now))) continue;
            const auto m = core::parse_nearby(got);
            now = clock::now();
            if (m && m->kind == "query" && now - last_answer >= ANSWER_GAP) {
                sock->send(datagram);
                last_answer = now;
            }
        }
    });
}

void Api::_nearby_announce_stop() {
    std::shared_ptr<net::NearbySocket> sock;
    core::NearbyMessage bye;
    {
        std::lock_guard lk(_nearby_lock);
        sock = std::move(_announce_sock);
        bye = _announce_msg;
    }
    if (!sock) return;
    bye.kind = "goodbye";
    sock->send_last(core::nearby_datagram(bye));  // its announcer's own sends can no longer follow it
}

void Api::watch_nearby() {
    bool expected = false;
    if (!_nearby_watching.compare_exchange_strong(expected, true)) return;
    const auto sock = open_nearby_socket(*this, "Nearby receivers cannot be looked for: ");
    if (!sock) return;
    {
        std::lock_guard lk(_nearby_lock);
        _find_sock = sock;
    }
    const std::string own_device = core::get_device_id();
    _workers.spawn([this, sock, own_device] {
        sock->send(core::nearby_datagram(core::NearbyMessage{"query", "", 0, "", ""}));
        std::string got, from;
        bool changed = false;  // since the page last heard of the list
        double told = 0;
        while (!_closing.load() && !sock->closed()) {
            const bool heard = sock->receive(got, from, FINDER_TURN);
            const double now = core::now_seconds();
            const auto m = heard ? core::parse_nearby(got) : std::nullopt;
            {
                std::lock_guard lk(_nearby_lock);
                if (m) changed = _nearby.heard(*m, from, now, own_device) || changed;
            }
            // A receiver that says it encrypts is held to it, even if a later datagram says otherwise.
            if (m && m->kind == "announce" && m->sec) require_encryption_to(from, m->port);
            {
                std::lock_guard lk(_nearby_lock);
                changed = _nearby.forget_silent(now) || changed;
            }
            if (changed && now - told >= CHANGE_GAP) {
                _emit("nearby_changed", json{{"receivers", nearby()}});
                changed = false;
                told = now;
            }
        }
    });
}

json Api::nearby() {
    std::vector<core::NearbyList::Entry> list;
    {
        std::lock_guard lk(_nearby_lock);
        list = _nearby.entries();
    }
    json out = json::array();
    for (const auto& r : list)
        out.push_back(json{{"name", r.name}, {"address", r.address}, {"port", r.port}, {"device", r.device},
                           {"version", r.version}, {"last_seen", r.last_seen}, {"self", r.self}, {"sec", r.sec}});
    return out;
}

void Api::_nearby_shutdown() {
    _nearby_announce_stop();
    std::shared_ptr<net::NearbySocket> sock;
    {
        std::lock_guard lk(_nearby_lock);
        sock = std::move(_find_sock);
    }
    if (sock) sock->close();
}

}  // namespace app
