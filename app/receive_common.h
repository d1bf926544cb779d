// Steps shared by both forms of receiving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/wire.h"

namespace app {

// The refusal response; the connection is closed by the caller afterwards.
inline void refuse(net::Socket& conn, const std::string& reason) {
    core::send_json(conn, core::json{{"type", "response"}, {"accept", false}, {"reason", reason}});
}

// Free bytes of the volume that holds `folder` (0 when it cannot be asked).
inline std::int64_t free_bytes(const std::filesystem::path& folder) {
    std::error_code ec;
    auto sp = std::filesystem::space(folder, ec);
    return ec ? 0 : static_cast<std::int64_t>(sp.available);
}

}  // namespace app
