// The account: e-mail and browser sign-in, sign-out, the presence heartbeat, the notices loop and the
// transfer reports. Owns the sign-in record (`auth`, loaded from auth.json when it is made), one lock
// with the condition that ends its loops' pauses, and its threads. Every request goes through the
// service client; its background threads fail silently. The sign-in token is never logged or sent as
// an event (only `login` hands the service's own result back to the page).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/history.h"
#include "core/workers.h"

namespace core {
class ServiceClient;
}  // namespace core
namespace net {
class HttpServer;
}  // namespace net

namespace app {

class Account {
public:
    // `open_browser` hands the sign-in page to the browser (it may throw when there is none).
    Account(Events& events, std::function<void(const std::string& url)> open_browser);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    json login(const json& email, const json& password);
    json logout();
    json google_login();

    // The sign-in record (null when signed out), and whether it signs anyone in.
    json record() const;
    bool logged_in() const;
    // What the window's start asks for: the heartbeat when signed in, and the notices loop (once).
    void start_background();
    // One finished transfer, reported to the service on a thread of this component.
    void report(const History::Added& entry);

    // Where service requests go; the build's API_BASE unless set (tests point it at a stand-in).
    void set_service(const core::ServiceClient& service);
    // Pauses between heartbeats (60 s) and between announcement checks (300 s); tests shorten them.
    void set_intervals(std::chrono::milliseconds heartbeat, std::chrono::milliseconds notices);

    // Ends the loops' pauses, cancels requests a user waits for and stops the sign-in callback
    // servers, without waiting. Reports already begun still go out.
    void stop();
    // Waits for this component's threads and its callback servers' requests.
    void join();

private:
    std::shared_ptr<const core::ServiceClient> _service();
    void _finish_google(const json& data);
    void _start_heartbeat();
    void _heartbeat_loop(std::uint64_t generation);
    bool _do_hb();
    void _notices_loop();
    void _wake_loops();
    // Retires the waiting callback server, if any: stopped at once, destroyed later.
    void _retire_oauth();

    Events& events_;
    const std::function<void(const std::string&)> open_browser_;
    // Raised by stop(): requests the user waits for (sign-in) end at once.
    const std::shared_ptr<std::atomic<bool>> _cancel_requests = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> closing_{false};
    std::atomic<bool> _hb_stop{true};
    std::atomic<std::uint64_t> _hb_generation{0};  // only the newest heartbeat loop keeps running
    std::atomic<bool> _extras_started{false};
    std::atomic<std::chrono::milliseconds> _hb_interval{std::chrono::seconds(60)};
    std::atomic<std::chrono::milliseconds> _notice_interval{std::chrono::seconds(300)};

    mutable std::mutex m_;  // guards the four below; with _wake, ends the loops' pauses
    std::condition_variable _wake;
    json auth;
    std::shared_ptr<const core::ServiceClient> _service_client;
    std::shared_ptr<net::HttpServer> oauth_httpd;
    std::vector<std::shared_ptr<net::HttpServer>> _oauth_retired;  // stopped, answers may still be going out

    core::Workers _workers;  // last: joined before the rest goes
};

}  // namespace app
