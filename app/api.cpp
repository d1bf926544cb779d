#include "app/api.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "app/json_args.h"
#include "core/addresses.h"
#include "core/conn.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/names.h"
#include "core/random.h"
#include "net/socket.h"

namespace app {

Api::Api(EventSink* sink) : window(sink) {
    auto a = core::load_auth();
    auth = a ? *a : json(nullptr);
}

Api::~Api() {
    // Nothing may still run on this object once it is gone: stop accepting, wake every connection and
    // every open prompt (an unanswered prompt counts as declined), then wait for the threads. The
    // event channel is closed first: its owner may be going away too.
    _closing.store(true);
    _cancel_requests->store(true);
    window.store(nullptr);
    _stop_online();
    stop_listening();
    _nearby_shutdown();
    _phone_shutdown();  // its request threads may still be recording in the history
    {
        std::lock_guard lk(_pending_lock);
        for (auto& [rid, p] : _pending) {
            p->raised = true;
            p->ok = false;
            p->cv.notify_all();
        }
    }
    {
        std::lock_guard lk(_conns_lock);
        for (auto* s : _conns) s->shutdown();
    }
    _workers.wait_all();
}

void Api::_emit(const std::string& event, const json& payload) noexcept {
    EventSink* sink = window.load();
    if (!sink) return;
    sink->emit(event, payload);
}

void Api::_emit_progress(const std::string& event, const std::string& name, std::int64_t done, std::int64_t size,
                         std::int64_t base, double t0, std::int64_t id) noexcept {
    EventSink* sink = window.load();
    if (!sink) return;
    const double elapsed = std::max(0.001, core::now_seconds() - t0);
    const double speed = std::max<double>(0.0, static_cast<double>(done - base)) / elapsed;
    const std::int64_t pct = done * 100 / std::max<std::int64_t>(1, size);
    sink->progress(event,
                   Progress{name, done, size, speed, pct, speed > 0 ? static_cast<double>(size - done) / speed : -1.0, id});
}

void Api::_log(const std::string& msg) noexcept {
    _emit("log", json{{"side", "recv"}, {"msg", msg}});
}

json Api::auth_record() {
    std::lock_guard lk(_auth_lock);
    return auth;
}

bool Api::_logged_in() {
    const json a = auth_record();
    if (!a.is_object()) return false;
    auto empty = [](const json& v) {
        return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
               (v.is_number() && v.get<double>() == 0.0) || (v.is_boolean() && !v.get<bool>());
    };
    if (a.contains("token") && !empty(a["token"])) return true;
    if (a.contains("user") && a["user"].is_object() && a["user"].contains("id") && !empty(a["user"]["id"]))
        return true;
    return false;
}

json Api::get_boot() {
    // Start-up calls of the account side; they leave the boot information unchanged.
    if (_logged_in() && _hb_stop.load()) _start_heartbeat();
    _start_extras();
    const json a = auth_record();
    json user = (a.is_object() && a.contains("user")) ? a["user"] : json(nullptr);
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    json boot;
    boot["version"] = core::APP_VERSION;
    boot["logged_in"] = _logged_in();
    boot["user"] = user;
    boot["local_ip"] = core::get_local_ip();
    boot["default_folder"] = (core::home_dir() / "Downloads").string();
    boot["default_port"] = core::DEFAULT_PORT;
    boot["pin"] = core::random_pin();
    boot["hostname"] = std::string(host);
    return boot;
}

json Api::get_public_ip() {
    auto ip = core::get_public_ip({}, std::chrono::seconds(6), _cancel_requests.get());
    return ip ? json(*ip) : json(nullptr);
}

std::string Api::get_device() { return core::get_device_id(); }

std::string Api::conn_text(const json& ip, const json& port, const json& pin, const json& public_ip) {
    std::optional<std::string> pub;
    if (!public_ip.is_null() && !as_text(public_ip).empty()) pub = as_text(public_ip);
    return core::conn_text(as_text(ip), as_text(port), as_text(pin), pub);
}

json Api::parse_conn(const json& text) {
    json found = core::parse_conn_info(as_text(text));
    // A link that says its receiver encrypts makes that receiver one never sent to unencrypted.
    if (found.value("secure", json(false)) == true) {
        if (const auto port = as_int(found["port"])) require_encryption_to(as_text(found["ip"]), static_cast<int>(*port));
    }
    return found;
}

std::string Api::_safe_rel(const json& rel) { return core::safe_rel(as_text(rel)); }

void Api::_track(net::Socket* s) {
    std::lock_guard lk(_conns_lock);
    _conns.insert(s);
    if (_closing.load()) s->shutdown();
}

void Api::_untrack(net::Socket* s) {
    std::lock_guard lk(_conns_lock);
    _conns.erase(s);
}

}  // namespace app
