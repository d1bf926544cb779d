// The machine's address: followed from the window's start on, so the connection details and the
// phone's QR code name the address the machine has now (after a Wi-Fi or VPN change), and looked up
// on the internet when asked. Own lock, own pause, own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/events.h"
#include "core/workers.h"

namespace app {

class AddressWatch {
public:
    // `on_change` runs on the watching thread after `address_changed` went out, with no lock held.
    AddressWatch(Events& events, std::function<void(const std::string& ip)> on_change);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Watches from now on (once): a change is told as `address_changed` within a few seconds.
    void watch();
    // Tests give their own source and pace.
    void set_source(std::function<std::string()> source, std::chrono::milliseconds interval);
    // The public address, or null; ends at once when the engine shuts down.
    json public_ip();

    void stop();
    void join();

private:
    void _address_loop();

    Events& events_;
    const std::function<void(const std::string&)> on_change_;
    const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_;  // guards the four below
    std::condition_variable wake_;
    std::function<std::string()> source_;
    std::chrono::milliseconds interval_{std::chrono::seconds(3)};
    bool watching_ = false;
    bool closing_ = false;
    core::Workers workers_;  // last: joined before the rest goes
};

}  // namespace app
