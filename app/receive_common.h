// Steps shared by both forms of receiving.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/scope_exit.h"
#include "core/wire.h"

namespace app {

// The refusal response; the connection is closed by the caller afterwards.
inline void refuse(net::Socket& conn, const std::string& reason) {
    core::send_json(conn, core::json{{"type", "response"}, {"accept", false}, {"reason", reason}});
}

// Gives the item's claim back when the receive fails, before the sender is told why (so it may offer
// again at once): the step runs while the failure unwinds out of the receive.
inline core::ScopeExit release_on_failure(core::ScopeExit& release) {
    return core::ScopeExit([&release, failures = std::uncaught_exceptions()] {
        if (std::uncaught_exceptions() > failures) release.now();
    });
}

// Free bytes of the volume that holds `folder` (0 when it cannot be asked).
inline std::int64_t free_bytes(const std::filesystem::path& folder) {
    std::error_code ec;
    auto sp = std::filesystem::space(folder, ec);
    return ec ? 0 : static_cast<std::int64_t>(sp.available);
}

}  // namespace app
