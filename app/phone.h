// The phone side: the phone upload server that runs while listening, its events (history entries,
// the phone's page log) and the remote link through the tunnel. One lock over the server, the tunnel
// and their state; the server's start and stop, and the tunnel's 60-second start, run outside it.
//
// Both services are linked into the application, so the "component unavailable" cases of a
// dynamically loaded module ("Phone upload unavailable", "Tunnel module could not load") cannot
// happen here.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/converger.h"
#include "app/events.h"
#include "app/history.h"
#include "app/listen_state.h"

namespace phone_upload {
class PhoneUploadServer;
}  // namespace phone_upload
namespace phone_tunnel {
class PhoneTunnel;
}  // namespace phone_tunnel

namespace app {

class Phone {
public:
    Phone(Events& events, History& history);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // The phone server runs while listening (unless disabled), into the folder listened with.
    void listen_changed(const ListenState& state);
    // The machine's address changed: a running server's `phone_ready` comes again with it.
    void address_changed(const std::string& ip);

    json tunnel_start();
    json tunnel_stop();
    // Replaces the phone access key: links with the old key stop working at once, on the network and
    // through the remote link. Returns the new phone address and QR code while the phone server runs,
    // and the new remote link while one is open.
    json new_link();

    // The phone server's port (8770); tests use 0 for a free one. Set before the first listening.
    void set_port(int port);
    // Where the tunnel looks for its tool: find_cloudflared unless set (tests supply a stand-in).
    void set_tunnel_finder(std::function<std::optional<std::string>()> find);
    // Off: listening starts no phone server (the command line's --no-phone).
    void set_enabled(bool enabled);

    // Ends the remote link and stops the server from taking requests, without waiting.
    void stop();
    // Waits for the server's request threads (they may be recording in the history).
    void join();

private:
    // Brings the server and the link to what listening now asks for.
    void _apply(std::unique_lock<std::mutex>& lk);
    void _phone_event(const std::string& event, const json& payload);
    void _tunnel_close(bool disallow);

    Events& events_;
    History& history_;
    std::mutex m_;  // guards everything below
    Converger converger_;
    ListenState listen_;
    bool enabled_ = true;
    bool closing_ = false;
    int port_ = 8770;  // phone_upload::DEFAULT_PORT
    // Made at the first start and kept: requests it is serving when listening stops finish on their
    // own threads. "Phone on" is the server running.
    std::shared_ptr<phone_upload::PhoneUploadServer> _phone;
    std::shared_ptr<phone_tunnel::PhoneTunnel> _tunnel;  // null: no remote link
    std::function<std::optional<std::string>()> tunnel_finder_;
    std::shared_future<json> tunnel_wait_;  // valid while a start waits: later calls share its outcome
    bool tunnel_allowed_ = false;           // the phone server runs, so a link may open
};

}  // namespace app
