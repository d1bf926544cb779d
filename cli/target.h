// Where `vantelo send` connects: HOST, HOST:PORT, or any pasted connection text or vantelo:// link.
#pragma once

#include <optional>
#include <string>

namespace cli {

struct Target {
    std::string host;
    std::string port;
    std::string pin;
};

// Explicit --port/--pin win over what the text carries. The error text says what is missing.
struct TargetResult {
    std::optional<Target> target;
    std::string error;
};

TargetResult resolve_target(const std::string& text, const std::optional<std::string>& port,
                            const std::optional<std::string>& pin);

}  // namespace cli
