/*
 * Classifies and parses the TARGET of a send: two patterns tell host names, HOST:PORT and IPv4
 * text apart, and resolve_target falls back to connection text, then applies explicit options and
 * defaults.
 */
#include "cli/target.h"

#include <regex>

#include "app/json_args.h"
#include "core/conn.h"
#include "core/constants.h"

namespace cli {

namespace {

// Group 1 is the host, group 2 an optional port of up to five digits; blanks around are allowed.
const std::regex HOST_PORT(R"(^\s*([A-Za-z0-9.\-]+)(?::(\d{1,5}))?\s*$)");
const std::regex IPV4_PORT(R"(^\s*\d{1,3}(\.\d{1,3}){3}(:\d{1,5})?\s*$)");

}  // namespace

bool may_be_nearby_name(const std::string& text) {
    std::smatch m;
    // A host with a port, such as "box:5000", is an address and never a nearby name.
    if (std::regex_match(text, m, HOST_PORT) && m[2].matched) return false;
    return !std::regex_match(text, IPV4_PORT) && text.find("vantelo:") == std::string::npos &&
           text.find('\n') == std::string::npos;
}

bool can_be_host_name(const std::string& text) {
    std::smatch m;
    return std::regex_match(text, m, HOST_PORT) && !m[2].matched;
}

TargetResult resolve_target(const std::string& text, const std::optional<std::string>& port,
                            const std::optional<std::string>& pin) {
    Target t;
    std::smatch m;
    // "nas.local:9000" gives host nas.local and port 9000; anything else must be connection text
    // carrying an ip.
    if (std::regex_match(text, m, HOST_PORT)) {
        t.host = m[1];
        if (m[2].matched) t.port = m[2];
    } else {
        const core::json info = core::parse_conn_info(text);
        if (!info.contains("ip")) return {std::nullopt, "not an address or connection text: " + text};
        t.host = info["ip"].get<std::string>();
        if (info.contains("port")) t.port = info["port"].get<std::string>();
        if (info.contains("pin")) t.pin = info["pin"].get<std::string>();
        t.must_encrypt = info.value("secure", core::json(false)) == true;
    }
    // Explicit --port and --pin override what the text carried; the port falls back to the
    // default.
    if (port) t.port = *port;
    if (pin) t.pin = *pin;
    if (t.port.empty()) t.port = std::to_string(core::DEFAULT_PORT);
    // A PIN is required; without one no target is returned.
    if (t.pin.empty()) return {std::nullopt, "no PIN: give --pin or paste the receiver's connection text"};
    return {t, ""};
}

}  // namespace cli
