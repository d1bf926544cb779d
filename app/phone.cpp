#include "app/phone.h"

#include <ctime>

#include "app/json_args.h"
#include "core/data_dir.h"
#include "phone_tunnel/tunnel.h"
#include "phone_upload/access_key.h"
#include "phone_upload/qr.h"
#include "phone_upload/server.h"
#include "phone_upload/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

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

// One line of the phone's page log, appended to phone_log.txt in the data folder.
void append_phone_log(const std::string& msg) {
    try {
        const auto path = core::app_data_dir() / "phone_log.txt";
        const std::tm tm = platform::local_time(std::time(nullptr));
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        const std::string line = std::string(stamp) + "  " + msg + "\n";
        // One appending write per line, so lines from concurrent requests never interleave.
        platform::append_to_file(path, line);
    } catch (...) {
        // The phone log is best effort.
    }
}

std::string tunnel_link(const std::string& base) { return base + "/?k=" + phone_upload::url_key(); }

}  // namespace

Phone::Phone(Events& events, History& history) : events_(events), history_(history) {}

Phone::~Phone() {
    stop();
    join();
}

void Phone::set_port(int port) {
    std::lock_guard lk(m_);
    port_ = port;
}

void Phone::set_tunnel_finder(std::function<std::optional<std::string>()> find) {
    std::lock_guard lk(m_);
    tunnel_finder_ = std::move(find);
}

void Phone::set_enabled(bool enabled) {
    std::lock_guard lk(m_);
    enabled_ = enabled;
}

void Phone::listen_changed(const ListenState& state) {
    std::unique_lock lk(m_);
    if (state.generation <= listen_.generation) return;  // an older change, overtaken
    // An enabled receiver that starts listening while the server runs keeps it, with the new folder.
    listen_ = state;
    converger_.run(lk, [this](auto& held) { _apply(held); });
}

void Phone::_apply(std::unique_lock<std::mutex>& lk) {
    const bool on = listen_.listening && !closing_;
    // Listening without the phone (--no-phone) starts nothing, and stops nothing either.
    if (on && !enabled_) return;
    if (!on) {
        lk.unlock();
        try {
            _tunnel_close(true);
        } catch (...) {
            // The phone side stops regardless.
        }
        lk.lock();
        if (auto server = _phone) {
            lk.unlock();
            server->stop();
            lk.lock();
        }
        lk.unlock();
        events_.emit("phone_off", nullptr);
        lk.lock();
        return;
    }
    std::string url;
    if (!_phone) {
        _phone = std::make_shared<phone_upload::PhoneUploadServer>(
            [this] {
                std::lock_guard folder_lk(m_);
                return listen_.folder;
            },
            [this](const std::string& event, const json& payload) { _phone_event(event, payload); }, port_);
    }
    const auto server = _phone;
    lk.unlock();
    try {
        if (server->running()) {
            lk.lock();
            return;
        }
        url = server->start();
    } catch (const std::exception& e) {
        events_.log(std::string("Phone upload could not start: ") + e.what());
        lk.lock();
        return;
    }
    lk.lock();
    tunnel_allowed_ = true;
    lk.unlock();
    events_.emit("phone_ready", json{{"url", url}, {"qr", phone_upload::make_qr_svg(url)}});
    lk.lock();
}

void Phone::address_changed(const std::string& ip) {
    std::shared_ptr<phone_upload::PhoneUploadServer> phone;
    {
        std::lock_guard lk(m_);
        phone = _phone;
    }
    if (phone && phone->running()) {
        const std::string url = phone->url_for(ip);
        events_.emit("phone_ready", json{{"url", url}, {"qr", phone_upload::make_qr_svg(url)}});
    }
}

void Phone::stop() {
    std::unique_lock lk(m_);
    closing_ = true;
    converger_.run(lk, [this](auto& held) { _apply(held); });
}

void Phone::join() {
    std::shared_ptr<phone_upload::PhoneUploadServer> server;
    {
        std::unique_lock lk(m_);
        converger_.wait_idle(lk);
        server = std::move(_phone);
        _phone = nullptr;
    }
    server.reset();  // cuts off uploads still running and waits for their threads
}

void Phone::_phone_event(const std::string& event, const json& payload) {
    if (event == "phone_log" && payload.is_object()) {
        const std::string msg = member_text(payload, "msg");
        append_phone_log(msg);
        events_.log("[PHONE] " + phone_upload::utf8_prefix(msg, LOG_EVENT_CHARS));
        return;  // the page sees the log line, not the event
    }
    if (event == "phone_done" && payload.is_object()) {
        // Recorded first, so the history already holds the upload when the page hears of it.
        try {
            history_._add_hist("recv", member_text(payload, "name"), payload.value("size", json(0)), "phone", "completed",
                      member_text(payload, "path"), false, 1, payload.value("batch", json(nullptr)),
                      member_text(payload, "batch_label"));
        } catch (...) {
            // A history that cannot be written does not hold the event back.
        }
    }
    events_.emit(event, payload);
}

json Phone::tunnel_start() {
    std::shared_ptr<phone_upload::PhoneUploadServer> server;
    {
        std::lock_guard lk(m_);
        server = _phone;
    }
    if (!server || !server->running()) return json{{"ok", false}, {"error", NOT_STARTED}};
    const int port = server->bound_port();

    std::promise<json> outcome;
    std::shared_ptr<phone_tunnel::PhoneTunnel> tunnel;
    {
        std::unique_lock lk(m_);
        // Checked under the same lock that stopping the phone server takes: no link can open after
        // the phone server has stopped.
        if (!tunnel_allowed_) return json{{"ok", false}, {"error", NOT_STARTED}};
        if (_tunnel) {
            if (auto address = _tunnel->url()) return json{{"ok", true}, {"url", tunnel_link(*address)}};
        }
        if (tunnel_wait_.valid()) {
            // Another call is waiting for the tool: share its outcome rather than start a second one.
            const auto waiting = tunnel_wait_;
            lk.unlock();
            return waiting.get();
        }
        tunnel = std::make_shared<phone_tunnel::PhoneTunnel>(port, nullptr, tunnel_finder_);
        _tunnel = tunnel;
        tunnel_wait_ = outcome.get_future().share();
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
        std::lock_guard lk(m_);
        if (_tunnel != tunnel) {
            result = json{{"ok", false}, {"error", CLOSED}};
        } else if (address) {
            result = json{{"ok", true}, {"url", tunnel_link(*address)}};
        } else {
            std::string error = start_failure.empty() ? tunnel->error().value_or("") : start_failure;
            if (error.empty()) error = UNKNOWN_ERROR;
            if (error.find("cloudflared") != std::string::npos) error = TOOL_MISSING;
            result = json{{"ok", false}, {"error", error}};
            failed = std::move(_tunnel);
            _tunnel = nullptr;
        }
        tunnel_wait_ = {};
    }
    outcome.set_value(result);
    return result;
}

json Phone::new_link() {
    const bool saved = phone_upload::replace_key();
    json result{{"ok", true}};
    if (!saved) {
        result["warning"] = NOT_SAVED;
        events_.log(NOT_SAVED);
    }
    std::shared_ptr<phone_upload::PhoneUploadServer> server;
    std::shared_ptr<phone_tunnel::PhoneTunnel> tunnel;
    {
        std::lock_guard lk(m_);
        server = _phone;
        tunnel = _tunnel;
    }
    if (server && server->running()) {
        const std::string url = server->url();
        result["url"] = url;
        result["qr"] = phone_upload::make_qr_svg(url);
    }
    if (tunnel) {
        if (auto address = tunnel->url()) result["remote"] = tunnel_link(*address);
    }
    return result;
}

json Phone::tunnel_stop() {
    _tunnel_close(false);
    return json{{"ok", true}};
}

// The remote link's one state machine, all under m_: allowed (the phone server runs) or not; idle,
// starting (`_tunnel` set and `tunnel_wait_` valid) or open (`_tunnel` set). Closing takes any state
// to idle, and with `disallow` keeps new starts out until the phone server runs again.
void Phone::_tunnel_close(bool disallow) {
    std::shared_ptr<phone_tunnel::PhoneTunnel> tunnel;
    {
        std::lock_guard lk(m_);
        if (disallow) tunnel_allowed_ = false;
        tunnel = std::move(_tunnel);
        _tunnel = nullptr;
    }
    if (tunnel) tunnel->stop();  // also ends a start still waiting for its address
}

}  // namespace app
