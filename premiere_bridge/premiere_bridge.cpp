#include "premiere_bridge/premiere_bridge.h"

#include <boost/url/parse.hpp>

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

net::HttpResponse handle_request(const net::HttpRequest& req, const StateGetter& getter, double now) {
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
    options.server_token = SERVER_TOKEN;
    auto server = std::make_unique<net::HttpServer>(
        options, [getter = state_getter](const net::HttpRequest& req, net::BodyReader&) {
            return handle_request(req, getter, core::now_seconds());
        });
    server->start();  // a bind failure goes to the caller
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
