// The phone side of Api: the phone upload server that runs while listening, its events (history
// entries, the phone's page log) and the remote link through the tunnel.
//
// Both components are linked into the application, so the "component unavailable" cases of a
// dynamically loaded module ("Phone upload unavailable", "Tunnel module could not load") cannot
// happen here.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "app/api.h"
#include "app/json_args.h"
#include "core/data_dir.h"
#include "phone_tunnel/tunnel.h"
#include "phone_upload/access_key.h"
#include "phone_upload/qr.h"
#include "phone_upload/server.h"
#include "phone_upload/utf8.h"

namespace app {

namespace {

constexpr auto TUNNEL_TIMEOUT = std::chrono::seconds(60);
constexpr std::size_t LOG_EVENT_CHARS = 160;
constexpr const char* NOT_STARTED = "Start receive mode first";
constexpr const char* TOOL_MISSING = "cloudflared not found - remote link is unavailable in this install";
constexpr const char* UNKNOWN_ERROR = "bilinmeyen hata";
// A start that phone_tunnel_stop (or the end of listening) cut short while it waited.
constexpr const char* CLOSED = "Remote link closed";
constexpr const char* NOT_SAVED = "The new phone link could not be saved: it works until Vantelo closes";

std::string member_text(const json& payload, const char* key) {
    return payload.contains(key) ? as_text(payload[key]) : std::string();
}

}  // namespace

void Api::set_phone_port(int port) {
    std::lock_guard lk(_phone_lock);
    _phone_port = port;
}

void Api::set_tunnel_finder(std::function<std::optional<std::string>()> find) {
    std::lock_guard lk(_tunnel_lock);
    _tunnel_finder = std::move(find);
}

void Api::_phone_start() {
    if (!_phone_enabled.load() || _closing.load()) return;
    std::string url;
    try {
        std::lock_guard lk(_phone_lock);
        if (_phone && _phone->running()) return;
        if (!_phone) {
            _phone = std::make_shared<phone_upload::PhoneUploadServer>(
                [this] {
                    std::lock_guard listen_lk(_listen_lock);
                    return _listen_folder;
                },
                [this](const std::string& event, const json& payload) { _phone_event(event, payload); },
                _phone_port);
        }
        url = _phone->start();
    } catch (const std::exception& e) {
        _log(std::string("Phone upload could not start: ") + e.what());
        return;
    }
    {
        std::lock_guard lk(_tunnel_lock);
        _tunnel_allowed = true;
    }
    _emit("phone_ready", json{{"url", url}, {"qr", phone_upload::make_qr_svg(url)}});
}

void Api::_phone_stop() {
    try {
        _tunnel_close(true);
    } catch (...) {
        // The phone side stops regardless.
    }
    {
        std::lock_guard lk(_phone_lock);
        if (_phone) _phone->stop();
    }
    _emit("phone_off", nullptr);
}

void Api::_phone_shutdown() {
    try {
        _tunnel_close(true);
    } catch (...) {
        // Nothing may stop the shutdown.
    }
    std::shared_ptr<phone_upload::PhoneUploadServer> server;
    {
        std::lock_guard lk(_phone_lock);
        server = std::move(_phone);
        _phone = nullptr;
    }
    server.reset();  // cuts off uploads still running and waits for their threads
}

void Api::_phone_event(const std::string& event, const json& payload) {
    if (event == "phone_log" && payload.is_object()) {
        const std::string msg = member_text(payload, "msg");
        _phone_log(msg);
        _log("[PHONE] " + phone_upload::utf8_prefix(msg, LOG_EVENT_CHARS));
        return;  // the page sees the log line, not the event
    }
    if (event == "phone_done" && payload.is_object()) {
        // Recorded first, so the history already holds the upload when the page hears of it.
        try {
            _add_hist("recv", member_text(payload, "name"), payload.value("size", json(0)), "phone", "completed",
                      member_text(payload, "path"), false, 1, payload.value("batch", json(nullptr)),
                      member_text(payload, "batch_label"));
        } catch (...) {
            // A history that cannot be written does not hold the event back.
        }
    }
    _emit(event, payload);
}

void Api::_phone_log(const std::string& msg) {
    try {
        const auto path = core::app_data_dir() / "phone_log.txt";
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        const std::string line = std::string(stamp) + "  " + msg + "\n";
        // One appending write per line, so lines from concurrent requests never interleave.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const auto written = ::write(fd, line.data(), line.size());
        (void)written;  // a failed write is ignored, like the rest of this log
        ::close(fd);
    } catch (...) {
        // The phone log is best effort.
    }
}

std::string Api::_tunnel_link(const std::string& base) { return base + "/?k=" + phone_upload::url_key(); }

json Api::phone_tunnel_start() {
    int port = 0;
    {
        std::lock_guard lk(_phone_lock);
        if (!_phone || !_phone->running()) return json{{"ok", false}, {"error", NOT_STARTED}};
        port = _phone->bound_port();
    }

    std::promise<json> outcome;
    std::shared_ptr<phone_tunnel::PhoneTunnel> tunnel;
    {
        std::unique_lock lk(_tunnel_lock);
        // Checked under the same lock that stopping the phone server takes: no link can open after
        // the phone server has stopped.
        if (!_tunnel_allowed) return json{{"ok", false}, {"error", NOT_STARTED}};
        if (_tunnel) {
            if (auto address = _tunnel->url()) return json{{"ok", true}, {"url", _tunnel_link(*address)}};
        }
        if (_tunnel_wait.valid()) {
            // Another call is waiting for the tool: share its outcome rather than start a second one.
            const auto waiting = _tunnel_wait;
            lk.unlock();
            return waiting.get();
        }
        tunnel = std::make_shared<phone_tunnel::PhoneTunnel>(port, nullptr, _tunnel_finder);
        _tunnel = tunnel;
        _tunnel_wait = outcome.get_future().share();
    }

    std::optional<std::string> address;
    std::string start_failure;
    try {
        address = tunnel->start(TUNNEL_TIMEOUT);
    } catch (const std::exception& e) {
        start_failure = e.what();  // ends this start like any other failure, never a stuck wait
    }

    json result;
    std::shared_ptr<phone_tunnel::PhoneTunnel> failed;  // released outside the lock
    {
        std::lock_guard lk(_tunnel_lock);
        if (_tunnel != tunnel) {
            result = json{{"ok", false}, {"error", CLOSED}};
        } else if (address) {
            result = json{{"ok", true}, {"url", _tunnel_link(*address)}};
        } else {
            std::string error = start_failure.empty() ? tunnel->error().value_or("") : start_failure;
            if (error.empty()) error = UNKNOWN_ERROR;
            if (error.find("cloudflared") != std::string::npos) error = TOOL_MISSING;
            result = json{{"ok", false}, {"error", error}};
            failed = std::move(_tunnel);
            _tunnel = nullptr;
        }
        _tunnel_wait = {};
    }
    outcome.set_value(result);
    return result;
}

json Api::new_phone_link() {
    const bool saved = phone_upload::replace_key();
    json result{{"ok", true}};
    if (!saved) {
        result["warning"] = NOT_SAVED;
        _log(NOT_SAVED);
    }
    {
        std::lock_guard lk(_phone_lock);
        if (_phone && _phone->running()) {
            const std::string url = _phone->url();
            result["url"] = url;
            result["qr"] = phone_upload::make_qr_svg(url);
        }
    }
    std::lock_guard lk(_tunnel_lock);
    if (_tunnel) {
        if (auto address = _tunnel->url()) result["remote"] = _tunnel_link(*address);
    }
    return result;
}

json Api::phone_tunnel_stop() {
    _tunnel_close(false);
    return json{{"ok", true}};
}

// The remote link's one state machine, all under _tunnel_lock: allowed (the phone server runs) or
// not; idle, starting (`_tunnel` set and `_tunnel_wait` valid) or open (`_tunnel` set). Closing
// takes any state to idle, and with `disallow` keeps new starts out until the phone server runs again.
void Api::_tunnel_close(bool disallow) {
    std::shared_ptr<phone_tunnel::PhoneTunnel> tunnel;
    {
        std::lock_guard lk(_tunnel_lock);
        if (disallow) _tunnel_allowed = false;
        tunnel = std::move(_tunnel);
        _tunnel = nullptr;
    }
    if (tunnel) tunnel->stop();  // also ends a start still waiting for its address
}

}  // namespace app
