/*
 * Follows the local address on one thread and looks up the public one on request. watch() starts
 * _address_loop once; at each interval_ the loop reads the address, and a new non-empty one is
 * logged, sent as address_changed and given to on_change_. stop() ends the loop and any public
 * lookup in progress; join() waits for the loop.
 */
#include "app/address_watch.h"

#include "core/addresses.h"

namespace app {

AddressWatch::AddressWatch(Events& events, std::function<void(const std::string& ip)> on_change)
    : events_(events), on_change_(std::move(on_change)) {}

AddressWatch::~AddressWatch() {
    stop();
    join();
}

void AddressWatch::set_source(std::function<std::string()> source, std::chrono::milliseconds interval) {
    std::lock_guard lk(m_);
    source_ = std::move(source);
    interval_ = interval;
}

void AddressWatch::watch() {
    {
        std::lock_guard lk(m_);
        if (watching_ || closing_) return;
        watching_ = true;
    }
    workers_.spawn([this] { _address_loop(); });
}

json AddressWatch::public_ip() {
    auto ip = core::get_public_ip({}, std::chrono::seconds(6), cancel_.get());
    return ip ? json(*ip) : json(nullptr);
}

void AddressWatch::_address_loop() {
    auto current = [this] {
        std::function<std::string()> source;
        {
            std::lock_guard lk(m_);
            // The source is copied under the lock and called without it, so set_source never waits
            // on a slow reading.
            source = source_;
        }
        return source ? source() : core::get_local_ip();
    };
    try {
        // A failure here, before the first pause, ends the watch through the outer catch.
        std::string last = current();
        for (;;) {
            {
                std::unique_lock lk(m_);
                // True only once stop() has set closing_; a timeout goes on to the next reading.
                if (wake_.wait_for(lk, interval_, [this] { return closing_; })) return;
            }
            std::string ip;
            try {
                ip = current();
            } catch (const std::exception&) {
                continue;  // asked again at the next turn
            }
            // An empty reading leaves `last` as it was, so no change is reported for it.
            if (ip.empty() || ip == last) continue;
            last = ip;
            events_.log("The computer's address is now " + ip);
            events_.emit("address_changed", json{{"local_ip", ip}});
            if (on_change_) on_change_(ip);
        }
    } catch (const std::exception& e) {
        events_.log(std::string("Following the computer's address stopped: ") + e.what());
    }
}

void AddressWatch::stop() {
    cancel_->store(true);
    {
        std::lock_guard lk(m_);
        closing_ = true;
    }
    wake_.notify_all();
}

void AddressWatch::join() { workers_.wait_all(); }

}  // namespace app
