#include "cli/target.h"

#include <regex>

#include "app/json_args.h"
#include "core/conn.h"
#include "core/constants.h"

namespace cli {

TargetResult resolve_target(const std::string& text, const std::optional<std::string>& port,
                            const std::optional<std::string>& pin) {
    Target t;
    static const std::regex host_port(R"(^\s*([A-Za-z0-9.\-]+)(?::(\d{1,5}))?\s*$)");
    std::smatch m;
    if (std::regex_match(text, m, host_port)) {
        t.host = m[1];
        if (m[2].matched) t.port = m[2];
    } else {
        const core::json info = core::parse_conn_info(text);
        if (!info.contains("ip")) return {std::nullopt, "not an address or connection text: " + text};
        t.host = info["ip"].get<std::string>();
        if (info.contains("port")) t.port = info["port"].get<std::string>();
        if (info.contains("pin")) t.pin = info["pin"].get<std::string>();
    }
    if (port) t.port = *port;
    if (pin) t.pin = *pin;
    if (t.port.empty()) t.port = std::to_string(core::DEFAULT_PORT);
    if (t.pin.empty()) return {std::nullopt, "no PIN: give --pin or paste the receiver's connection text"};
    return {t, ""};
}

}  // namespace cli
