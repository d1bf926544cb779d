// Connection details: the shareable text with its vantelo:// link, and parsing pasted text back.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace core {

// Object with whichever of `ip`, `port`, `pin` (all texts) were found, and `secure` (true) when a
// link says right after its PIN that the receiver encrypts ("?e=1").
json parse_conn_info(const std::string& text);

// The connection text; `port` and `pin` are written as given (numbers print as digits).
std::string conn_text(const std::string& ip, const std::string& port, const std::string& pin,
                      const std::optional<std::string>& public_ip);

}  // namespace core
