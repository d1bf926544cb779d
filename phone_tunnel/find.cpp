#include "phone_tunnel/find.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/data_dir.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace phone_tunnel {

namespace fs = std::filesystem;

namespace {

constexpr auto TOOL_MODE = fs::perms(0755);

fs::path app_dir() { return core::resource_path("").parent_path(); }

// An installed application runs from the folder that holds its shipped files; a development build
// runs from its build folder and finds them in the source tree.
bool packaged() {
    std::error_code ec;
    const auto exe = platform::executable_dir();
    return !exe.empty() && fs::equivalent(exe, app_dir(), ec);
}

bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto p = fs::weakly_canonical(path, ec);
    const auto f = fs::weakly_canonical(folder, ec);
    const auto rel = p.lexically_relative(f);
    return !ec && !rel.empty() && *rel.begin() != "..";
}

// Runs the tool found on the search path with "--version"; true when it ended within the limit.
bool probe_bare_name() {
    const auto exe = platform::find_on_search_path(BARE_NAME);
    if (exe.empty()) return false;
    try {
        platform::ChildProcess c(exe, {"--version"}, platform::ChildProcess::Output::discard);
        const auto deadline = std::chrono::steady_clock::now() + PROBE_TIMEOUT;
        while (c.running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                c.kill();
                c.wait();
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
    std::vector<std::string> out = {platform::utf8_of(app_dir() / "bin" / BIN_NAME),
                                    platform::utf8_of(platform::executable_dir() / "bin" / BIN_NAME)};
    if (!IS_WIN) {
        out.insert(out.end(), {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared", "/usr/bin/cloudflared"});
    }
    out.emplace_back(BARE_NAME);
    return out;
}

std::optional<std::string> find_cloudflared() { return find_cloudflared(_candidates()); }

std::optional<std::string> find_cloudflared(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        platform::make_executable(platform::path_from_utf8(c));
        if (c == BARE_NAME) {
            if (probe_bare_name()) return c;
            continue;
        }
        std::error_code ec;
        if (!fs::exists(platform::path_from_utf8(c), ec)) continue;
        if (packaged() && inside(platform::path_from_utf8(c), app_dir())) return _stable_copy(c);
        return c;
    }
    return std::nullopt;
}

std::string _stable_copy(const std::string& src) {
    try {
        const fs::path dir = core::app_data_dir() / "bin";
        fs::create_directories(dir);
        const fs::path from = platform::path_from_utf8(src);
        const fs::path target = dir / from.filename();
        std::error_code ec;
        if (fs::exists(target, ec) && fs::file_size(target, ec) == fs::file_size(from)) return platform::utf8_of(target);
        // Copied under another name, then renamed over the old copy: never half a tool in its place,
        // and no overwriting copy (the standard library's, on Windows, takes any two files for one).
        fs::path fresh = target;
        fresh += ".new";
        fs::remove(fresh, ec);
        fs::copy_file(from, fresh);
        fs::last_write_time(fresh, fs::last_write_time(from));
        if (!IS_WIN) fs::permissions(fresh, TOOL_MODE, fs::perm_options::replace);
        if (platform::replace_file(fresh, target)) {
            fs::remove(fresh, ec);
            return src;
        }
        return platform::utf8_of(target);
    } catch (const std::exception&) {
        return src;
    }
}

}  // namespace phone_tunnel
