// Client of the vendor's account service: JSON over HTTPS, one request per call, never failing.
// Every request goes to the base address (the build's API_BASE unless a test points it elsewhere)
// followed by the request's path with its query string.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/constants.h"
#include "core/json.h"

namespace core {

// The service's outcome: the HTTP status (0 when no answer arrived) and the body as JSON.
using ApiResult = std::pair<int, json>;

// True when a member is present and not null, false, zero, "", [] or {}.
bool is_set(const json& value);

// A service answer's body as JSON within modest limits (depth, members, elements); nullopt when it is
// not JSON or passes a limit.
std::optional<json> parse_service_answer(const std::string& text);

struct ServiceTimeouts {
    std::chrono::milliseconds normal{std::chrono::seconds(12)};  // sign-in and the default
    std::chrono::milliseconds brief{std::chrono::seconds(8)};    // heartbeat, notices, reports
};

class ServiceClient {
public:
    using Timeouts = ServiceTimeouts;

    explicit ServiceClient(std::string base = API_BASE, Timeouts timeouts = {});

    // Requests of this client end within a fraction of a second once `*flag` is true (the owner is
    // closing); they then fail like a lost connection.
    void set_cancel(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }

    const std::string& base() const { return base_; }

    // One request. The time-out bounds the connection and each wait for data; absent means `normal`.
    // 2xx: the parsed body, or {"raw": text} when it is not JSON. HTTP error: the parsed body or null.
    // No answer: status 0 and {"error": the failure's text}.
    ApiResult _api(const std::string& path, const std::optional<json>& payload = std::nullopt,
                   const std::optional<std::string>& token = std::nullopt, const std::string& method = "POST",
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // {"success": true, "token", "user"} or {"success": false, "message"}.
    json api_login(const std::string& email, const std::string& password) const;
    // True only for status 200.
    bool api_heartbeat(const json& payload, const std::optional<std::string>& token) const;
    // The answer's `versions` when the status is 200 and `success` is set.
    std::optional<json> api_app_version() const;
    // The answer's `broadcast` when the status is 200 and the answer is an object.
    std::optional<json> api_broadcast() const;
    // True only for status 200.
    bool api_qp_log(const json& payload, const std::optional<std::string>& token) const;

private:
    std::string base_;
    Timeouts timeouts_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
};

inline constexpr const char* QP_ENDPOINT = "/quillpath-api.php";

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(const std::string& bytes);

}  // namespace core
