/*
 * Turns loosely typed JSON arguments into text, integers and flags. int_field builds on as_int: an
 * absent or null field gives the default, and a nullopt from as_int becomes an exception that
 * names the key and shows the value's JSON text.
 */
#include "app/json_args.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace app {

std::string as_text(const core::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::optional<std::int64_t> as_int(const core::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Floats past 9e18 are refused, which keeps the cast inside int64's range of about
        // 9.22e18. Other finite floats truncate toward zero, so 2.7 gives 2 and -2.7 gives -2.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (!v.is_string()) return std::nullopt;
    std::string s = v.get<std::string>();
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, e - b + 1);
    std::int64_t out = 0;
    const char* first = s.data();
    // from_chars takes no leading '+', so it is stepped over here: "+42" gives 42.
    if (*first == '+') ++first;
    auto [p, ec] = std::from_chars(first, s.data() + s.size(), out);
    // The trimmed text must be used up completely, so "12ab" stops at 'a' and gives nullopt.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

std::int64_t int_field(const core::json& obj, const char* key, std::int64_t def) {
    if (!obj.is_object()) throw std::runtime_error("invalid message: expected an object");
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return def;
    auto v = as_int(*it);
    if (!v) throw std::runtime_error(std::string("invalid value for '") + key + "': " + it->dump());
    return *v;
}

bool as_bool(const core::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

}  // namespace app
