#include "core/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/random.h"

namespace core {

namespace {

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

// Closes the descriptor it holds when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `data` to a fresh file next to `path` and renames it over `path`, so readers see either
// the old or the new document. Returns false (leaving `path` untouched) on any failure.
bool replace_file(const std::filesystem::path& path, const std::string& data, bool owner_only) {
    const mode_t mode = owner_only ? 0600 : 0666;
    std::filesystem::path tmp;
    Fd out;
    for (int attempt = 0; attempt < 5 && out.fd < 0; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + random_token(6);
        out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out.fd < 0 && errno != EEXIST) return false;
    }
    if (out.fd < 0) return false;
    // The umask cannot widen 0600, but fchmod makes the mode exact whatever the umask is.
    const bool ok = (!owner_only || ::fchmod(out.fd, 0600) == 0) && write_all(out.fd, data) &&
                    ::fsync(out.fd) == 0 && ::close(std::exchange(out.fd, -1)) == 0 &&
                    ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
    }
    return ok;
}

}  // namespace

std::string dump_file_style(const json& value) {
    std::string out;
    dump_into(value, out);
    return out;
}

std::string dump_ascii(const json& value) { return value.dump(-1, ' ', true, REPLACE); }

std::optional<json> _load_json(const std::filesystem::path& path) {
    std::string text;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    } catch (const std::exception&) {  // read errors, such as a folder in the file's place
        return std::nullopt;
    }
    // The parser rejects ill-formed UTF-8 inside strings; any other non-ASCII byte is not JSON.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void _save_json(const std::filesystem::path& path, const json& obj, bool owner_only) {
    try {
        replace_file(path, dump_file_style(obj), owner_only);
    } catch (const std::exception&) {
        // A failed write is ignored by design: callers keep their data in memory.
    }
}

}  // namespace core
