// Following the machine's address: the connection details and the phone's QR code name the address
// the machine has now, not the one it had when listening started.
#include "app/api.h"
#include "core/addresses.h"
#include "phone_upload/qr.h"
#include "phone_upload/server.h"

namespace app {

void Api::set_address_source(std::function<std::string()> source, std::chrono::milliseconds interval) {
    std::lock_guard lk(_address_lock);
    _address_source = std::move(source);
    _address_interval = interval;
}

void Api::watch_address() {
    bool expected = false;
    if (!_address_watching.compare_exchange_strong(expected, true)) return;
    _workers.spawn([this] { _address_loop(); });
}

void Api::_address_loop() {
    auto current = [this] {
        std::function<std::string()> source;
        {
            std::lock_guard lk(_address_lock);
            source = _address_source;
        }
        return source ? source() : core::get_local_ip();
    };
    std::string last = current();
    while (!_closing.load()) {
        std::chrono::milliseconds interval;
        {
            std::lock_guard lk(_address_lock);
            interval = _address_interval;
        }
        {
            std::unique_lock lk(_wake_lock);
            if (_wake.wait_for(lk, interval, [this] { return _closing.load(); })) return;
        }
        std::string ip;
        try {
            ip = current();
        } catch (const std::exception&) {
            continue;  // asked again at the next turn
        }
        if (ip.empty() || ip == last) continue;
        last = ip;
        _log("The computer's address is now " + ip);
        _emit("address_changed", json{{"local_ip", ip}});
        std::shared_ptr<phone_upload::PhoneUploadServer> phone;
        {
            std::lock_guard lk(_phone_lock);
            phone = _phone;
        }
        if (phone && phone->running()) {
            const std::string url = phone->url_for(ip);
            _emit("phone_ready", json{{"url", url}, {"qr", phone_upload::make_qr_svg(url)}});
        }
    }
}

}  // namespace app
