#include "app/account.h"

#include <charconv>
#include <map>

#include "app/json_args.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/service.h"
#include "core/sign_in.h"
#include "net/http_server.h"

namespace app {

namespace {

constexpr const char* SUCCESS_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantelo</title></head>"
    "<body style=\"background:#051424;color:#00f0ff;font-family:sans-serif;text-align:center;"
    "padding-top:90px\"><h2>Sign-in successful &#10003;</h2>"
    "<p>You can return to Vantelo. You can close this tab.</p></body></html>";

using core::member;
using core::token_of;

std::string trim(const std::string& s) {
    const char* blanks = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Version tuple: trimmed, leading "v"s removed, split at "."; each trimmed piece a decimal integer,
// otherwise the whole version counts as (0). A piece beyond 64 bits counts as no integer.
std::vector<long long> version_tuple(const std::string& version) {
    std::string s = trim(version);
    const auto first = s.find_first_not_of('v');
    s.erase(0, first == std::string::npos ? s.size() : first);
    std::vector<long long> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        std::string piece = trim(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!piece.empty() && piece[0] == '+') piece.erase(0, 1);
        long long v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return {0};
        out.push_back(v);
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

net::HttpResponse no_content() {
    net::HttpResponse r;
    r.status = 204;
    return r;
}

}  // namespace

Account::Account(Events& events, std::function<void(const std::string& url)> open_browser)
    : events_(events), open_browser_(std::move(open_browser)) {
    auto a = core::load_auth();
    auth = a ? *a : json(nullptr);
}

Account::~Account() {
    stop();
    join();
}

json Account::record() const {
    std::lock_guard lk(m_);
    return auth;
}

bool Account::logged_in() const {
    const json a = record();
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

void Account::start_background() {
    if (logged_in() && _hb_stop.load()) _start_heartbeat();
    if (closing_.load() || _extras_started.exchange(true)) return;
    _workers.spawn([this] {
        try {
            _notices_loop();
        } catch (const std::exception&) {
            // The loop ends silently.
        }
    });
}

void Account::set_service(const core::ServiceClient& service) {
    std::lock_guard lk(m_);
    _service_client = std::make_shared<const core::ServiceClient>(service);
}

std::shared_ptr<const core::ServiceClient> Account::_service() {
    std::lock_guard lk(m_);
    if (!_service_client) _service_client = std::make_shared<const core::ServiceClient>();
    return _service_client;
}

void Account::set_intervals(std::chrono::milliseconds heartbeat, std::chrono::milliseconds notices) {
    _hb_interval.store(heartbeat);
    _notice_interval.store(notices);
    _wake_loops();
}

void Account::_wake_loops() {
    // Flags are set before this; taking the lock orders them before any waiter's next check.
    { std::lock_guard lk(m_); }
    _wake.notify_all();
}

// ---- e-mail sign-in and sign-out ----

json Account::login(const json& email, const json& password) {
    try {
        // A sign-in the user is waiting for ends when the window closes; transfer reports, by
        // contrast, are still waited for then, so none is lost.
        core::ServiceClient client = *_service();
        client.set_cancel(_cancel_requests);
        const json result = client.api_login(as_text(email), as_text(password));
        if (result.value("success", false)) {
            const json user = member(result, "user");
            json record{{"token", member(result, "token")}, {"user", user.is_null() ? json::object() : user}};
            {
                std::lock_guard lk(m_);
                auth = record;
            }
            core::save_auth(record);
            _start_heartbeat();
        }
        return result;
    } catch (const std::exception& e) {
        return json{{"success", false}, {"message", e.what()}};
    }
}

json Account::logout() {
    _hb_stop.store(true);
    _wake_loops();
    core::clear_auth();
    {
        std::lock_guard lk(m_);
        auth = nullptr;
    }
    return json{{"ok", true}};
}

// ---- browser sign-in ----

void Account::_retire_oauth() {
    std::shared_ptr<net::HttpServer> current;
    {
        std::lock_guard lk(m_);
        current = std::move(oauth_httpd);
        oauth_httpd = nullptr;
    }
    if (!current) return;
    try {
        current->stop();
    } catch (const std::exception&) {
        // Stopping is best effort.
    }
    // Destroying a server cuts off answers still being sent (the success page), so a stopped one is
    // kept until the next browser sign-in or the end of the account.
    std::lock_guard lk(m_);
    _oauth_retired.push_back(std::move(current));
}

json Account::google_login() {
    try {
        {
            // Servers retired by an earlier sign-in have long finished answering.
            std::vector<std::shared_ptr<net::HttpServer>> old;
            {
                std::lock_guard lk(m_);
                old.swap(_oauth_retired);
            }
        }
        net::HttpServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.header_timeout = std::chrono::seconds(10);
        options.body_limit = std::nullopt;  // bodies are never read: every non-GET gets 204
        // One callback per server: after the first accepted one every request gets 204.
        auto accepted = std::make_shared<std::atomic<bool>>(false);
        auto serial = std::make_shared<std::mutex>();  // answers one request at a time
        auto server = std::make_shared<net::HttpServer>(
            options, [this, accepted, serial](const net::HttpRequest& req, net::BodyReader&) {
                std::lock_guard lk(*serial);
                if (req.method != "GET" || req.remote_address.rfind("127.", 0) != 0) return no_content();
                const auto parsed = core::parse_sign_in_callback(req.target);
                if (!parsed || !core::completes_sign_in(*parsed) || accepted->load())
                    return no_content();
                accepted->store(true);
                // Finishing stops this very server, which cannot be done from its own request.
                _workers.spawn([this, data = parsed->second] {
                    try {
                        _finish_google(data);
                    } catch (const std::exception&) {
                        // A failed finish leaves the user signed out; nothing to report.
                    }
                });
                net::HttpResponse ok;
                ok.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                ok.body = SUCCESS_PAGE;
                return ok;
            });
        server->start();
        // A sign-in started while an earlier one waits replaces it: the earlier server stops now.
        _retire_oauth();
        {
            std::lock_guard lk(m_);
            oauth_httpd = server;
        }
        const std::string url = core::LOGIN_URL + "?app=quillpath&qp_port=" + std::to_string(server->port());
        try {
            open_browser_(url);
        } catch (const std::exception&) {
            // Without a browser nobody can reach the callback: do not leave it waiting.
            _retire_oauth();
            throw;
        }
        return json{{"ok", true}};
    } catch (const std::exception& e) {
        return json{{"ok", false}, {"error", e.what()}};
    }
}

void Account::_finish_google(const json& data) {
    _retire_oauth();
    const json user = core::user_from_callback(data);
    const json record{{"token", as_text(data.value("token", json("")))}, {"user", user}};
    {
        std::lock_guard lk(m_);
        auth = record;
    }
    core::save_auth(record);
    _start_heartbeat();
    events_.emit("auth", json{{"logged_in", true}, {"user", user}});
}

// ---- presence heartbeat ----

void Account::_start_heartbeat() {
    _hb_stop.store(false);
    const std::uint64_t generation = ++_hb_generation;
    _wake_loops();  // an older loop sees it is no longer the newest and ends
    _workers.spawn([this, generation] {
        try {
            _heartbeat_loop(generation);
        } catch (const std::exception&) {
            // The loop ends silently.
        }
    });
}

void Account::_heartbeat_loop(std::uint64_t generation) {
    auto should_stop = [&] { return _hb_stop.load() || closing_.load() || _hb_generation.load() != generation; };
    while (!should_stop()) {
        events_.emit("online", _do_hb());
        // The pause ends early as soon as a stop is asked for (logout, a newer loop, the end).
        std::unique_lock lk(m_);
        _wake.wait_for(lk, _hb_interval.load(), should_stop);
    }
}

bool Account::_do_hb() {
    try {
        const json record = this->record();  // one copy for the whole beat
        if (!record.is_object() || !logged_in()) return false;
        return _service()->api_heartbeat(core::heartbeat_payload(record), token_of(record));
    } catch (const std::exception&) {
        return false;
    }
}

// ---- notices ----

void Account::_notices_loop() {
    try {
        const json versions = _service()->api_app_version().value_or(json::object());
        const json entry = versions.is_object() ? member(versions, "vantelo") : json(nullptr);
        const json version = member(entry, "version");
        const std::string lv = version.is_string() ? version.get<std::string>() : std::string();
        if (!lv.empty() && version_tuple(lv) > version_tuple(core::APP_VERSION)) {
            const json url = member(entry, "url");
            const bool has_url = url.is_string() && !url.get<std::string>().empty();
            events_.emit("update_available",
                  json{{"version", lv}, {"url", has_url ? url : json(core::SITE + "/pages/downloads.html")}});
        }
    } catch (const std::exception&) {
        // The update check ends silently.
    }
    while (!closing_.load()) {
        try {
            const auto note = _service()->api_broadcast();
            if (note && note->is_object() && (core::is_set(member(*note, "message")) || core::is_set(member(*note, "text"))))
                events_.emit("broadcast", *note);
        } catch (const std::exception&) {
            // An announcement check that fails is tried again after the pause.
        }
        std::unique_lock lk(m_);
        _wake.wait_for(lk, _notice_interval.load(), [&] { return closing_.load(); });
    }
}

// ---- transfer report ----

void Account::report(const History::Added& entry) {
    _workers.spawn([this, entry] {
        // The report carries neither the item's name nor the other side's address.
        try {
            const json record = this->record();
            json report;
            report["user_id"] = member(member(record, "user"), "id");
            report["device_id"] = core::get_device_id();
            report["direction"] = entry.direction;
            report["size"] = entry.size;
            report["status"] = entry.status;
            report["is_folder"] = entry.is_folder ? 1 : 0;
            report["file_count"] = entry.count;
            _service()->api_qp_log(report, token_of(record));
        } catch (const std::exception&) {
            // A lost report is not retried.
        }
    });
}

// ---- shutdown ----

void Account::stop() {
    closing_.store(true);
    _cancel_requests->store(true);
    _hb_stop.store(true);
    _wake_loops();
    std::vector<std::shared_ptr<net::HttpServer>> servers;
    {
        std::lock_guard lk(m_);
        servers = _oauth_retired;
        if (oauth_httpd) servers.push_back(oauth_httpd);
    }
    for (auto& server : servers) {
        try {
            server->stop();
        } catch (const std::exception&) {
            // Stopping is best effort.
        }
    }
}

void Account::join() {
    auto take_servers = [this] {
        std::vector<std::shared_ptr<net::HttpServer>> servers;
        std::lock_guard lk(m_);
        servers.swap(_oauth_retired);
        if (oauth_httpd) servers.push_back(std::move(oauth_httpd));
        oauth_httpd = nullptr;
        return servers;
    };
    take_servers().clear();  // each server waits for its requests, which may start a finish
    _workers.wait_all();
    take_servers().clear();  // retired by a finish meanwhile
}

}  // namespace app
