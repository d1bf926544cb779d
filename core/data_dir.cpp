#include "core/data_dir.h"

#include <mutex>
#include <system_error>

#include "core/json_file.h"
#include "core/random.h"
#include "platform/paths.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace core {

namespace {

constexpr const char* DATA_FOLDER = "Murrowick-Quillpath";

// An environment variable's value; empty when it is unset.
std::string env(const char* name) { return platform::environment(name); }

std::filesystem::path auth_path() { return app_data_dir() / "auth.json"; }

// The running executable's path; empty when the system does not tell.
std::filesystem::path executable_path() {
#if defined(_WIN32)
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return buf;
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    return std::filesystem::weakly_canonical(buf.c_str(), ec);
#else
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

// The folder of shipped files: the executable's own folder when "assets" or "webapp" lies beside
// it (an installed or packaged copy), else the source tree this build came from (a development
// build run from its build folder).
std::filesystem::path resource_root() {
    const std::filesystem::path dir = executable_path().parent_path();
    std::error_code ec;
    if (!dir.empty() && (std::filesystem::is_directory(dir / "assets", ec) ||
                         std::filesystem::is_directory(dir / "webapp", ec))) {
        return dir;
    }
    // Installed: bin/vantelo with its files in share/vantelo.
    const std::filesystem::path shared = dir.parent_path() / "share" / "vantelo";
    if (!dir.empty() && std::filesystem::is_directory(shared / "assets", ec)) return shared;
    return VANTELO_SOURCE_DIR;
}

}  // namespace

std::filesystem::path home_dir() {
#ifdef _WIN32
    return platform::path_from_utf8(env("USERPROFILE"));
#else
    if (std::string home = env("HOME"); !home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
#endif
}

std::filesystem::path app_data_dir() {
#if defined(_WIN32)
    const std::string appdata = env("APPDATA");
    const std::filesystem::path base = appdata.empty() ? home_dir() : platform::path_from_utf8(appdata);
#elif defined(__APPLE__)
    const std::filesystem::path base = home_dir() / "Library" / "Application Support";
#else
    const std::string xdg = env("XDG_CONFIG_HOME");
    const std::filesystem::path base = xdg.empty() ? home_dir() / ".config" : std::filesystem::path(xdg);
#endif
    const std::filesystem::path dir = base / DATA_FOLDER;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // failure shows later as a failed read or write
    return dir;
}

std::filesystem::path resource_path(const std::string& rel) { return resource_root() / rel; }

std::optional<json> load_auth() {
    std::optional<json> a = _load_json(auth_path());
    if (!a || !a->is_object()) return std::nullopt;
    return a;
}

void save_auth(const json& a) { _save_json(auth_path(), a, true); }

void clear_auth() {
    std::error_code ec;
    std::filesystem::remove(auth_path(), ec);
}

std::string get_device_id() {
    // One lock for read-or-create, so concurrent first calls agree on one id.
    static std::mutex lock;
    const std::lock_guard guard(lock);
    const std::filesystem::path path = app_data_dir() / "device.json";
    if (const auto stored = _load_json(path); stored && stored->is_object()) {
        const auto it = stored->find("device_id");
        if (it != stored->end() && it->is_string() && !it->get<std::string>().empty()) {
            return it->get<std::string>();
        }
    }
    std::string id = uuid4();
    _save_json(path, json{{"device_id", id}});
    return id;
}

}  // namespace core
