/*
 * Saves and loads small JSON files. dump_file_style produces text with ", " and ": " separators
 * and ASCII escapes. replace_file_contents writes that text to a fresh temporary sibling and then
 * moves it over the target. _load_json reads a file back and yields nothing for content that is
 * unreadable or not valid JSON.
 */
#include "core/json_file.h"

#include <system_error>

#include "core/random.h"
#include "platform/files.h"

namespace core {

namespace {

// With this handler, invalid UTF-8 in strings is replaced instead of throwing, and ensure_ascii
// escapes every non-ASCII character, so the output is plain ASCII.
constexpr auto REPLACE = nlohmann::detail::error_handler_t::replace;

std::string dump_scalar(const json& v) { return v.dump(-1, ' ', true, REPLACE); }

void dump_into(const json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += dump_scalar(json(key));
            out += ": ";
            dump_into(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            dump_into(item, out);
        }
        out += ']';
    } else {
        out += dump_scalar(value);
    }
}

}  // namespace

bool replace_file_contents(const std::filesystem::path& path, const std::string& data, bool owner_only) {
    std::filesystem::path tmp;
    // ec starts as file_exists so that the loop runs at least once. A new random name is tried
    // only while the last one already existed, at most five times, and false is returned if all
    // five were taken. The temporary is removed whenever writing or replacing fails.
    std::error_code ec = std::make_error_code(std::errc::file_exists);
    for (int attempt = 0; attempt < 5 && ec == std::errc::file_exists; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + random_token(6);
        ec = platform::write_new_file(tmp, data, owner_only);
    }
    if (ec == std::errc::file_exists) return false;
    if (!ec) ec = platform::replace_file(tmp, path);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
    }
    return !ec;
}

std::string dump_file_style(const json& value) {
    std::string out;
    dump_into(value, out);
    return out;
}

std::string dump_ascii(const json& value) { return value.dump(-1, ' ', true, REPLACE); }

std::optional<json> _load_json(const std::filesystem::path& path) {
    const std::optional<std::string> text = platform::read_file(path);
    if (!text) return std::nullopt;
    // The parser rejects ill-formed UTF-8 inside strings; any other non-ASCII byte is not JSON.
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void _save_json(const std::filesystem::path& path, const json& obj, bool owner_only) {
    try {
        replace_file_contents(path, dump_file_style(obj), owner_only);
    } catch (const std::exception&) {
        // A failed write is ignored by design: callers keep their data in memory.
    }
}

}  // namespace core
