// Nearby receivers: a listening receiver announces where it is on the local network (never its PIN,
// folder or sign-in), and senders keep a short list of those they hear. Discovery only says where a
// receiver is; the PIN still decides who gets in. Owns its settings (nearby.json), its sockets, one
// lock and its threads (the announcer and the finder).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/converger.h"
#include "app/events.h"
#include "app/listen_state.h"
#include "core/nearby_list.h"
#include "core/nearby_message.h"
#include "core/workers.h"

namespace net {
class NearbySocket;
}  // namespace net

namespace app {

class Nearby {
public:
    // `on_secure` hears of each receiver that announces it encrypts (HOST, PORT), on the finder's
    // thread with no lock held; null when nobody needs to know.
    explicit Nearby(Events& events, std::function<void(const std::string& host, int port)> on_secure = nullptr);
    ~Nearby();
    Nearby(const Nearby&) = delete;
    Nearby& operator=(const Nearby&) = delete;

    // Announces while listening (and visible), says goodbye when listening stops.
    void listen_changed(const ListenState& state);

    // Starts looking for receivers (once); `nearby_changed` tells of every change of the list.
    void watch();
    // The receivers heard, each with name, address, port, device, version, last_seen, self and sec.
    json list() const;
    // The devices heard announcing themselves at HOST:PORT.
    std::set<std::string> devices_at(const std::string& host, int port) const;

    // Whether a listening receiver announces itself ("Visible to nearby devices", on by default,
    // remembered in the data folder); set_hidden turns it off for one run.
    json visible() const;
    json set_visible(const json& on);
    void set_hidden(bool hidden);
    // The name announced: the host name unless one was set (remembered in the data folder;
    // set_name_for_run sets one for a single run). Result: name, host_name, custom.
    json name() const;
    json set_name(const json& name);
    void set_name_for_run(const std::string& name);

    // Says goodbye and closes the sockets without waiting; join waits for the threads.
    void stop();
    void join();

private:
    // Brings the announcement to what listening, visibility and name now ask for.
    void _apply(std::unique_lock<std::mutex>& lk);
    void _announce_start(int port);
    void _announce_stop();
    std::shared_ptr<net::NearbySocket> _open_socket(const char* failure);

    Events& events_;
    const std::function<void(const std::string&, int)> on_secure_;
    mutable std::mutex m_;  // guards everything below
    Converger converger_;
    ListenState listen_;
    std::string name_override_;
    core::NearbyList receivers_;
    std::shared_ptr<net::NearbySocket> announce_sock_;
    core::NearbyMessage announce_msg_;
    std::shared_ptr<net::NearbySocket> find_sock_;
    bool watching_ = false;
    bool hidden_ = false;
    bool closing_ = false;
    core::Workers workers_;  // last: joined before the rest goes
};

}  // namespace app
