// Reading page arguments, which arrive as loosely typed JSON values, the way the operations expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace app {

// Text form of a value: a string as it stands, null as "", anything else as its JSON text
// (so the number 1234 reads as "1234").
std::string as_text(const core::json& v);

// An integer from a number or a text of digits (surrounding blanks allowed); nullopt otherwise.
std::optional<std::int64_t> as_int(const core::json& v);

// An integer field of a peer message: absent or null give `def`; any other non-integer value is a
// malformed message and throws with a clear text.
std::int64_t int_field(const core::json& obj, const char* key, std::int64_t def);

// Truthiness of a loosely typed flag (false, 0, "", null and empty containers are false).
bool as_bool(const core::json& v);

}  // namespace app
