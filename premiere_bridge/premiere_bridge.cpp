#include "premiere_bridge/premiere_bridge.h"

#include <boost/url/parse.hpp>

#include <memory>

#include <algorithm>
#include <atomic>

#include "core/format.h"
#include "core/json_file.h"
#include "net/http_server.h"

namespace premiere_bridge {

namespace {

std::atomic<double> _last_panel_seen{0.0};

net::HttpResponse json_response(const json& body) {
    net::HttpResponse res;
    res.headers = {{"Content-Type", "application/json; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"Access-Control-Allow-Origin", "*"}};
    res.body = core::dump_ascii(body);  // every non-ASCII character as a \u escape
    return res;
}

}  // namespace

double last_panel_seen() { return _last_panel_seen.load(); }

void note_panel_contact(double when) { _last_panel_seen.store(when); }

bool addressed_to_us(const net::HttpRequest& req, int port) {
    // A web page that resolves its own host name to 127.0.0.1 (DNS rebinding) sends that name as
    // Host; only our loopback names, or none at all (HTTP/1.0), are ours.
    bool has_host = false;
    std::string host;
    for (const auto& [k, v] : req.headers) {
        if (k.size() == 4 && (k[0] | 0x20) == 'h' && (k[1] | 0x20) == 'o' && (k[2] | 0x20) == 's' && (k[3] | 0x20) == 't') {
            if (has_host) return false;  // two Host fields: ambiguous, so not ours
            has_host = true;
            host = v;
        }
    }
    if (has_host) {
        std::string lower;
        for (char c : host) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        const std::string p = std::to_string(port);
        if (lower != "127.0.0.1:" + p && lower != "localhost:" + p) return false;
    }
    // A request a web site's script makes carries that site's origin; the panel's own requests come
    // from no origin, "null", a file or extension page, or loopback.
    const std::string origin = req.header("Origin");
    if (!origin.empty()) {
        auto url = boost::urls::parse_absolute_uri(origin);
        if (url) {
            const std::string scheme(url->scheme());
            const std::string host_part(url->host());
            if ((scheme == "http" || scheme == "https") && host_part != "127.0.0.1" && host_part != "localhost" &&
                host_part != "[::1]")
                return false;
        }
    }
    return true;
}

net::HttpResponse handle_request(const net::HttpRequest& req, const StateGetter& getter, double now, int port) {
    if (!addressed_to_us(req, port)) return net::HttpResponse::error(403, "Forbidden");
    if (req.method != "GET") return net::HttpResponse::error(501);
    note_panel_contact(now);
    const json state = read_state(getter);

    std::string path = req.target.substr(0, req.target.find('?'));
    std::optional<std::string> since;
    if (auto url = boost::urls::parse_origin_form(req.target)) {
        path = std::string(url->encoded_path());
        boost::urls::encoding_opts opts;
        opts.space_as_plus = true;  // form-style query strings
        const auto params = url->params(opts);
        if (auto it = params.find("since"); it != params.end() && (*it).has_value) since = (*it).value;
    }
    if (path == "/ping") return json_response(ping_answer(state));
    if (path == "/recent") return json_response(recent_answer(state, since, now));
    return net::HttpResponse::error(404);
}

PremiereBridge::PremiereBridge(StateGetter state_getter, int port)
    : state_getter(std::move(state_getter)), _port(port) {}

PremiereBridge::~PremiereBridge() = default;  // the server stops and waits for its requests

bool PremiereBridge::start() {
    std::lock_guard lk(_m);
    if (httpd && httpd->running()) return true;
    net::HttpServerOptions options;
    options.address = BIND_ADDRESS;
    options.port = _port;
    // The bound port, known once started; requests name it in their Host.
    auto server_port = std::make_shared<std::atomic<int>>(_port);
    options.server_token = SERVER_TOKEN;
    auto server = std::make_unique<net::HttpServer>(
        options, [getter = state_getter, srv = server_port](const net::HttpRequest& req, net::BodyReader&) {
            return handle_request(req, getter, core::now_seconds(), srv->load());
        });
    server->start();  // a bind failure goes to the caller
    server_port->store(server->port());
    httpd = std::move(server);
    return true;
}

void PremiereBridge::stop() {
    std::unique_ptr<net::HttpServer> server;
    {
        std::lock_guard lk(_m);
        server = std::move(httpd);
    }
    if (!server) return;
    try {
        server->stop();
    } catch (const std::exception&) {
        // Stopping is best effort.
    }
}

bool PremiereBridge::running() const {
    std::lock_guard lk(_m);
    return httpd && httpd->running();
}

int PremiereBridge::port() const {
    std::lock_guard lk(_m);
    return httpd ? httpd->port() : _port;
}

std::optional<double> PremiereBridge::panel_seen_ago() const {
    const double last = last_panel_seen();
    if (last == 0.0) return std::nullopt;
    return std::max(0.0, core::now_seconds() - last);
}

}  // namespace premiere_bridge
