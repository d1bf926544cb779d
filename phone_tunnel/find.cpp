#include "phone_tunnel/find.h"

#include <filesystem>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#ifdef _WIN32
#include <boost/process/windows.hpp>
#endif

#include "core/data_dir.h"

namespace phone_tunnel {

namespace fs = std::filesystem;
namespace bp = boost::process;

namespace {

constexpr auto TOOL_MODE = fs::perms(0755);

fs::path executable_dir() {
    std::error_code ec;
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return n ? fs::path(std::wstring(buf, n)).parent_path() : fs::path();
#elif defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    return fs::weakly_canonical(buf, ec).parent_path();
#else
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

fs::path app_dir() { return core::resource_path("").parent_path(); }

// An installed application runs from the folder that holds its shipped files; a development build
// runs from its build folder and finds them in the source tree.
bool packaged() {
    std::error_code ec;
    const auto exe = executable_dir();
    return !exe.empty() && fs::equivalent(exe, app_dir(), ec);
}

bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto p = fs::weakly_canonical(path, ec);
    const auto f = fs::weakly_canonical(folder, ec);
    const auto rel = p.lexically_relative(f);
    return !ec && !rel.empty() && *rel.begin() != "..";
}

void make_executable_if_needed(const fs::path& path) {
#ifndef _WIN32
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)) && ::access(path.c_str(), X_OK) != 0)
        fs::permissions(path, TOOL_MODE, fs::perm_options::replace, ec);
#else
    (void)path;
#endif
}

// Runs the tool found on the search path with "--version"; true when it ended within the limit.
bool probe_bare_name() {
    const auto exe = bp::search_path(BARE_NAME);
    if (exe.empty()) return false;
    try {
        bp::child c(exe, "--version", bp::std_out > bp::null, bp::std_err > bp::null, bp::std_in < bp::null
#ifdef _WIN32
                    , bp::windows::create_no_window
#endif
        );
        const auto deadline = std::chrono::steady_clock::now() + PROBE_TIMEOUT;
        while (c.running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                std::error_code ec;
                c.terminate(ec);
                c.wait(ec);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    } catch (const std::exception&) {
        return false;  // could not be started
    }
}

}  // namespace

std::vector<std::string> _candidates() {
    std::vector<std::string> out = {(app_dir() / "bin" / BIN_NAME).string(),
                                    (executable_dir() / "bin" / BIN_NAME).string()};
    if (!IS_WIN) {
        out.insert(out.end(), {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared", "/usr/bin/cloudflared"});
    }
    out.emplace_back(BARE_NAME);
    return out;
}

std::optional<std::string> find_cloudflared() { return find_cloudflared(_candidates()); }

std::optional<std::string> find_cloudflared(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        make_executable_if_needed(c);
        if (c == BARE_NAME) {
            if (probe_bare_name()) return c;
            continue;
        }
        std::error_code ec;
        if (!fs::exists(c, ec)) continue;
        if (packaged() && inside(c, app_dir())) return _stable_copy(c);
        return c;
    }
    return std::nullopt;
}

std::string _stable_copy(const std::string& src) {
    try {
        const fs::path dir = core::app_data_dir() / "bin";
        fs::create_directories(dir);
        const fs::path target = dir / fs::path(src).filename();
        std::error_code ec;
        if (fs::exists(target, ec) && fs::file_size(target, ec) == fs::file_size(src)) return target.string();
        fs::copy_file(src, target, fs::copy_options::overwrite_existing);
        fs::last_write_time(target, fs::last_write_time(src));
        if (!IS_WIN) fs::permissions(target, TOOL_MODE, fs::perm_options::replace);
        return target.string();
    } catch (const std::exception&) {
        return src;
    }
}

}  // namespace phone_tunnel
