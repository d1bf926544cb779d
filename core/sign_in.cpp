/*
 * Turns the browser's redirect to the loopback server into a user record and builds the heartbeat
 * payload from a stored sign-in record. parse_sign_in_callback splits the request target into its
 * path and query values, completes_sign_in decides whether they finish a sign-in, and
 * user_from_callback maps them onto the record's fields. token_of and heartbeat_payload later read
 * that record back through member, which accepts any shape without an exception.
 */
#include "core/sign_in.h"

#include <boost/url/parse.hpp>

#include "core/constants.h"
#include "core/data_dir.h"
#include "platform/system.h"

namespace core {

const char* platform_name() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "linux";
#endif
}

std::string host_name() { return platform::host_name(); }

json member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

std::optional<std::string> token_of(const json& record) {
    const json t = member(record, "token");
    if (t.is_string() && !t.get<std::string>().empty()) return t.get<std::string>();
    return std::nullopt;
}

std::optional<std::pair<std::string, json>> parse_sign_in_callback(const std::string& target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;  // form-style query strings
    json data = json::object();
    for (const auto& p : url->params(opts)) {
        if (data.size() >= 64) break;  // a sign-in answer has a handful; each lookup below is linear
        // Keys without a value, with an empty one or already seen are skipped; e.g.
        // "?token=&token=abc&token=x" keeps "abc".
        if (!p.has_value || p.value.empty() || data.contains(p.key)) continue;
        data[p.key] = p.value;
    }
    // The path stays percent-encoded, so completes_sign_in compares it as it was sent.
    return std::make_pair(std::string(url->encoded_path()), data);
}

bool completes_sign_in(const std::pair<std::string, json>& callback) {
    // rfind from position 0 is a prefix test, so "/cb", "/cb/x" and "/cbx" all pass.
    return callback.first.rfind("/cb", 0) == 0 && callback.second.contains("token");
}

json user_from_callback(const json& data) {
    auto text = [&](const char* key) {
        const json v = member(data, key);
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    const std::string name = text("name");
    // Only the first blank splits: "Ada Mary King" gives "Ada" and "Mary King"; a name without a
    // blank is all first name.
    const auto space = name.find(' ');
    json user;
    user["id"] = data.contains("user_id") ? json(text("user_id")) : json(nullptr);
    user["email"] = text("email");
    user["first_name"] = space == std::string::npos ? name : name.substr(0, space);
    user["last_name"] = space == std::string::npos ? std::string() : name.substr(space + 1);
    user["avatar_url"] = text("avatar_url");
    return user;
}

json heartbeat_payload(const json& record) {
    const json user = member(record, "user");
    json beat;
    beat["device_id"] = get_device_id();
    // A record without a user, or a user without these members, gives null here rather than
    // failing.
    beat["user_id"] = member(user, "id");
    beat["email"] = member(user, "email");
    beat["platform"] = platform_name();
    beat["app_version"] = APP_VERSION;
    beat["device_name"] = host_name();
    return beat;
}

}  // namespace core
