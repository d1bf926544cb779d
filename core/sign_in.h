// The parts of signing in that both windows share: reading the browser's callback to the loopback
// server, the user record made from it, and the presence heartbeat's payload.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/json.h"

namespace core {

// The operating system's identifier as the service knows it: "linux", "darwin" or "win32".
const char* platform_name();
// This computer's host name ("" when it cannot be read).
std::string host_name();

// `obj[key]` when `obj` is an object that has it, else null.
json member(const json& obj, const char* key);
// The sign-in record's token when it is a non-empty text.
std::optional<std::string> token_of(const json& record);

// A callback request's target ("/cb?token=...&name=..."): its path (still encoded) and the first
// non-empty value of each query key (at most 64 keys; form-style "+" is a blank). Absent when the
// target is not a path with a query.
std::optional<std::pair<std::string, json>> parse_sign_in_callback(const std::string& target);
// True when the callback carries what completes a sign-in: a path that begins with "/cb" and a token.
bool completes_sign_in(const std::pair<std::string, json>& callback);
// The user record made from a callback's values: `id` from `user_id` (null when absent), `email`,
// `first_name` and `last_name` from `name` split at its first blank, `avatar_url`.
json user_from_callback(const json& data);

// The heartbeat's payload for a sign-in record, in the service's member order: device_id, user_id,
// email, platform, app_version, device_name.
json heartbeat_payload(const json& record);

}  // namespace core
