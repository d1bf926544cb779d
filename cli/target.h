// Where `vantelo send` connects: HOST, HOST:PORT, or any pasted connection text or vantelo:// link.
#pragma once

#include <optional>
#include <string>

namespace cli {

struct Target {
    std::string host;
    std::string port;
    std::string pin;
    bool must_encrypt = false;  // the link said the receiver encrypts ("?e=1")
};

// Explicit --port/--pin win over what the text carries. The error text says what is missing.
struct TargetResult {
    std::optional<Target> target;
    std::string error;
};

TargetResult resolve_target(const std::string& text, const std::optional<std::string>& port,
                            const std::optional<std::string>& pin);

// Whether TARGET may name a nearby receiver: not an IPv4 address or HOST:PORT, and not a connection
// text or link.
bool may_be_nearby_name(const std::string& text);

// Whether `text` can be a host name: ASCII letters, digits, dots and hyphens only (blanks around aside).
bool can_be_host_name(const std::string& text);

}  // namespace cli
