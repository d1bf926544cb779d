/*
 * Runs discovery in two kinds of worker thread. While listening, an announcer sends this
 * receiver's announcement every five seconds and answers queries. After watch(), a finder sends
 * one query, then keeps the heard list and tells the page of changes. Every change of listening,
 * visibility or name hands _apply to converger_.run with m_ held; _apply says goodbye on the old
 * announcer's socket and, if there is a port, opens a new announcer. Settings are reread from
 * nearby.json on each call. The destructor calls stop, then join.
 */
#include "app/nearby.h"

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
#include "platform/system.h"

namespace app {

namespace {

// A finder that missed an announcement hears the receiver again within five seconds, even without
// sending a query.
constexpr auto ANNOUNCE_PERIOD = std::chrono::seconds(5);
// The finder's receive waits at most this long, so silent receivers are forgotten and a closed
// socket is checked at least this often.
constexpr auto FINDER_TURN = std::chrono::milliseconds(500);
// A flood of queries gets at most this many answers a second, a flood of announcements at most this
// many list updates to the page: the cost of a flood is bounded, not proportional to it.
constexpr auto ANSWER_GAP = std::chrono::milliseconds(250);
// In seconds, because it is compared with now_seconds, which gives a double. This allows at most
// four nearby_changed events a second.
constexpr double CHANGE_GAP = 0.25;  // seconds

std::filesystem::path visibility_path() { return core::app_data_dir() / "nearby.json"; }

std::string host_name() {
    const std::string host = platform::host_name();
    return host.empty() ? "Vantelo" : host;
}

json stored_settings() {
    const auto stored = core::_load_json(visibility_path());
    // When the file yields nothing, or something that is not an object, it reads as an empty
    // object, so each setting takes its default.
    return stored && stored->is_object() ? *stored : json::object();
}

}  // namespace

Nearby::Nearby(Events& events, std::function<void(const std::string& host, int port)> on_secure)
    : events_(events), on_secure_(std::move(on_secure)) {}

Nearby::~Nearby() {
    stop();
    join();
}

// The group's socket, or null (said in the log) when the system refuses one.
std::shared_ptr<net::NearbySocket> Nearby::_open_socket(const char* failure) {
    try {
        return std::make_shared<net::NearbySocket>();
    } catch (const std::exception& e) {
        events_.log(std::string(failure) + e.what());
        return nullptr;
    }
}

// Any stored value other than false counts as visible. A missing key or an odd value such as "yes"
// keeps the default, which is on.
json Nearby::visible() const { return json(stored_settings().value("visible", json(true)) != false); }

json Nearby::name() const {
    std::string name;
    {
        std::lock_guard lk(m_);
        name = name_override_;
    }
    // The run's override wins. The stored name is used only when it is a non-empty string;
    // otherwise the host name is used and custom is false.
    if (name.empty()) {
        const json stored = stored_settings().value("name", json(""));
        if (stored.is_string()) name = stored.get<std::string>();
    }
    return json{{"name", name.empty() ? host_name() : name}, {"host_name", host_name()}, {"custom", !name.empty()}};
}

json Nearby::set_name(const json& name_arg) {
    // Kept to what a datagram carries, and free of control characters; empty means the host name.
    std::string name = core::clip(core::escape_controls(as_text(name_arg)), core::NEARBY_NAME_LIMIT);
    // Blanks are trimmed after clipping. For "   ", find_first_not_of gives npos, which erases
    // everything. On the empty text, find_last_not_of then gives npos, and npos + 1 wraps to 0, so
    // the second erase removes nothing.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    json settings = stored_settings();
    settings["name"] = name;
    core::_save_json(visibility_path(), settings);
    std::unique_lock lk(m_);
    // Reapplied so that a running announcement goes out under the new name straight away.
    converger_.run(lk, [this](auto& held) { _apply(held); });
    lk.unlock();
    // m_ is released first because name() locks m_ itself, and std::mutex cannot be locked twice
    // by one thread.
    return json{{"ok", true}, {"name", this->name()["name"]}};
}

void Nearby::set_name_for_run(const std::string& name) {
    std::lock_guard lk(m_);
    name_override_ = core::clip(core::escape_controls(name), core::NEARBY_NAME_LIMIT);
}

void Nearby::set_hidden(bool hidden) {
    std::lock_guard lk(m_);
    hidden_ = hidden;
}

json Nearby::set_visible(const json& on) {
    const bool visible = as_bool(on);
    json settings = stored_settings();
    settings["visible"] = visible;
    core::_save_json(visibility_path(), settings);
    std::unique_lock lk(m_);
    // Reapplied so that turning visibility off sends a goodbye, and turning it on starts
    // announcing while listening.
    converger_.run(lk, [this](auto& held) { _apply(held); });
    return json{{"ok", true}, {"visible", visible}};
}

void Nearby::listen_changed(const ListenState& state) {
    std::unique_lock lk(m_);
    if (state.generation <= listen_.generation) return;  // an older change, overtaken
    listen_ = state;
    converger_.run(lk, [this](auto& held) { _apply(held); });
}

void Nearby::_apply(std::unique_lock<std::mutex>& lk) {
    // Not listening, or closing, gives port 0. Then only the goodbye is sent and no new announcer
    // starts.
    const int port = listen_.listening && !closing_ ? listen_.port : 0;
    // Unlocked because _announce_stop, _announce_start and name() each take m_ themselves.
    lk.unlock();
    try {
        _announce_stop();
        if (port) _announce_start(port);
    } catch (const std::exception& e) {
        events_.log(std::string("Nearby devices cannot see this receiver: ") + e.what());
    }
    // Handed back locked, as it came in.
    lk.lock();
}

void Nearby::_announce_start(int port) {
    {
        std::lock_guard lk(m_);
        // Checked again under the lock, since stop() or set_hidden may have run after _apply read
        // its port.
        if (hidden_ || closing_) return;
    }
    if (!as_bool(visible())) return;
    const auto sock = _open_socket("Nearby devices cannot see this receiver: ");
    if (!sock) return;
    core::NearbyMessage hello{"announce", name()["name"].get<std::string>(), port, core::APP_VERSION,
                              core::get_device_id(), true};
    {
        std::lock_guard lk(m_);
        announce_sock_ = sock;
        // Kept so that _announce_stop sends the matching goodbye, with the same name and port, on
        // this same socket.
        announce_msg_ = hello;
    }
    // The thread holds its own copies of sock and hello, so it reads no member of this object.
    workers_.spawn([sock, hello] {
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
            // The wait lasts only until the next announcement is due, rounded up to whole
            // milliseconds. A timeout goes round the loop and sends.
            if (!sock->receive(got, from, std::chrono::ceil<std::chrono::milliseconds>(next - now))) continue;
            const auto m = core::parse_nearby(got);
            now = clock::now();
            // Queries arriving 100 ms apart get an answer at most every 250 ms. Anything that is
            // not a query is ignored.
            if (m && m->kind == "query" && now - last_answer >= ANSWER_GAP) {
                sock->send(datagram);
                last_answer = now;
            }
        }
    });
}

void Nearby::_announce_stop() {
    std::shared_ptr<net::NearbySocket> sock;
    core::NearbyMessage bye;
    {
        std::lock_guard lk(m_);
        // Moving the socket out leaves announce_sock_ null, so a second _announce_stop sends no
        // second goodbye.
        sock = std::move(announce_sock_);
        bye = announce_msg_;
    }
    if (!sock) return;
    bye.kind = "goodbye";
    sock->send_last(core::nearby_datagram(bye));  // its announcer's own sends can no longer follow it
}

void Nearby::watch() {
    {
        std::lock_guard lk(m_);
        // watching_ stays set even if no socket can be opened below, so the finder is tried only
        // once.
        if (watching_ || closing_) return;
        watching_ = true;
    }
    const auto sock = _open_socket("Nearby receivers cannot be looked for: ");
    if (!sock) return;
    {
        std::lock_guard lk(m_);
        if (closing_) return;  // stop() missed this socket: it closes as it goes
        find_sock_ = sock;
    }
    const std::string own_device = core::get_device_id();
    workers_.spawn([this, sock, own_device] {
        // A query makes announcers answer now rather than at their next periodic announcement.
        sock->send(core::nearby_datagram(core::NearbyMessage{"query", "", 0, "", ""}));
        std::string got, from;
        bool changed = false;  // since the page last heard of the list
        double told = 0;
        while (!sock->closed()) {
            const bool heard = sock->receive(got, from, FINDER_TURN);
            const double now = core::now_seconds();
            const auto m = heard ? core::parse_nearby(got) : std::nullopt;
            {
                std::lock_guard lk(m_);
                // heard() comes before || so that every message is recorded even when changed is
                // already true.
                if (m) changed = receivers_.heard(*m, from, now, own_device) || changed;
            }
            // A receiver that says it encrypts is held to it, even if a later datagram says otherwise.
            if (m && m->kind == "announce" && m->sec && on_secure_) on_secure_(from, m->port);
            {
                std::lock_guard lk(m_);
                changed = receivers_.forget_silent(now) || changed;
            }
            // A change held back by CHANGE_GAP is told on a later turn, and a turn comes at least
            // every FINDER_TURN.
            if (changed && now - told >= CHANGE_GAP) {
                // list() takes m_ itself, so it is called here without the lock held.
                events_.emit("nearby_changed", json{{"receivers", list()}});
                changed = false;
                told = now;
            }
        }
    });
}

json Nearby::list() const {
    std::vector<core::NearbyList::Entry> list;
    {
        std::lock_guard lk(m_);
        list = receivers_.entries();
    }
    json out = json::array();
    for (const auto& r : list)
        out.push_back(json{{"name", r.name}, {"address", r.address}, {"port", r.port}, {"device", r.device},
                           {"version", r.version}, {"last_seen", r.last_seen}, {"self", r.self}, {"sec", r.sec}});
    return out;
}

std::set<std::string> Nearby::devices_at(const std::string& host, int port) const {
    std::set<std::string> devices;
    std::lock_guard lk(m_);
    for (const auto& r : receivers_.entries())
        if (r.address == host && r.port == port && !r.device.empty()) devices.insert(r.device);
    return devices;
}

void Nearby::stop() {
    std::shared_ptr<net::NearbySocket> finder;
    {
        std::unique_lock lk(m_);
        // Set first, so that _apply computes port 0 and a watch() racing with this call backs off.
        closing_ = true;
        finder = std::move(find_sock_);
        converger_.run(lk, [this](auto& held) { _apply(held); });
    }
    // Closed outside the lock. The finder's loop then sees closed() and ends.
    if (finder) finder->close();
}

void Nearby::join() {
    {
        std::unique_lock lk(m_);
        // Any converger run still in progress finishes before the workers are waited for, since an
        // _apply may still spawn an announcer.
        converger_.wait_idle(lk);
    }
    workers_.wait_all();
}

}  // namespace app
