/*
 * Turns the page's requests into Desktop calls and plain file system queries, and for most of them
 * turns the Desktop's exceptions into the JSON results the page reads; the dialog calls and
 * open_url let them through. Each Desktop call goes through desk(), which uses the desktop stored
 * in desktop_ when one is set and the built-in PlainDesktop otherwise. Paths arrive as UTF-8 text
 * and pass through the platform conversion both ways, and sizes are given both in bytes and as
 * human text.
 */
#include "app/desktop_ops.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/json_args.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// Empty text counts as missing; the error_code overload makes an unreadable path count as missing
// instead of throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(platform::path_from_utf8(path), ec);
}

// The site address with the leading "www." label of its host removed, or "" when it has none.
std::string site_without_www(const std::string& site) {
    const auto scheme_end = site.find("://");
    if (scheme_end == std::string::npos) return "";
    const auto host = scheme_end + 3;
    if (site.compare(host, 4, "www.") != 0) return "";
    return site.substr(0, host) + site.substr(host + 4);
}

}  // namespace

// Read on every call, so a desktop set from another thread is used from the next call on.
Desktop& DesktopOps::desk() {
    if (Desktop* d = desktop_.load()) return *d;
    return plain_;
}

// A cancelled dialog gives an empty array; an exception from the dialog reaches the caller.
json DesktopOps::select_files() {
    json out = json::array();
    for (auto& p : desk().choose_files()) out.push_back(p);
    return out;
}

json DesktopOps::select_folder() {
    auto folder = desk().choose_folder("Choose the folder to receive into");
    return folder ? json(*folder) : json(nullptr);
}

json DesktopOps::select_folder_to_send() {
    auto folder = desk().choose_folder("Choose a folder to send");
    return folder ? json(*folder) : json(nullptr);
}

std::string DesktopOps::get_clipboard() {
    try {
        // No text and any failure both read as "", so the page cannot tell them apart.
        return desk().clipboard_text().value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

json DesktopOps::set_clipboard(const json& text) {
    try {
        desk().set_clipboard_text(as_text(text));
        return {{"ok", true}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

json DesktopOps::open_path(const json& path_arg) {
    const std::string path = as_text(path_arg);
    // Checked first, so a missing file gives "File not found" instead of whatever the desktop
    // would report.
    if (!exists(path)) return {{"ok", false}, {"error", "File not found"}};
    try {
        desk().open_with_default_app(path);
        return {{"ok", true}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

json DesktopOps::reveal_path(const json& path_arg) {
    const std::string path = as_text(path_arg);
    if (!exists(path)) return {{"ok", false}};
    try {
        // Made absolute and lexically normal ("a/./b/../c" becomes "a/c") before being handed
        // over; fs::absolute may throw, which is caught below.
        const auto normal = fs::absolute(platform::path_from_utf8(path)).lexically_normal();
        return {{"ok", desk().show_in_file_manager(platform::utf8_of(normal))}};
    } catch (const std::exception&) {
        return {{"ok", false}};
    }
}

json DesktopOps::file_info(const json& path_arg) {
    try {
        const auto p = platform::path_from_utf8(as_text(path_arg));
        // Throws for a missing file or a folder, which gives null.
        const auto size = static_cast<std::int64_t>(fs::file_size(p));
        return {{"name", platform::utf8_of(p.filename())}, {"size", size}, {"human", core::human(static_cast<double>(size))}};
    } catch (const std::exception&) {
        return nullptr;
    }
}

json DesktopOps::disk_free(const json& folder_arg) {
    try {
        fs::path target = platform::path_from_utf8(as_text(folder_arg));
        std::error_code ec;
        // A path that is not a directory (a file, or a folder not made yet) is measured at its
        // parent, one level up; a bare name such as "report.txt" has an empty parent and uses the
        // current directory. A parent that does not exist makes fs::space throw, giving null.
        if (!fs::is_directory(target, ec)) {
            target = target.parent_path();
            if (target.empty()) target = fs::current_path();
        }
        const auto info = fs::space(target);
        const auto free = static_cast<std::int64_t>(info.available);
        const auto total = static_cast<std::int64_t>(info.capacity);
        return {{"free", free},
                {"total", total},
                {"free_h", core::human(static_cast<double>(free))},
                {"total_h", core::human(static_cast<double>(total))}};
    } catch (const std::exception&) {
        return nullptr;
    }
}

json DesktopOps::share_whatsapp(const json& text) {
    const std::string encoded = core::share_encode(as_text(text));
#ifdef _WIN32
    try {
        desk().open_in_browser("whatsapp://send?text=" + encoded);
        return {{"ok", true}};
    } catch (const std::exception&) {
        // No desktop messenger: fall back to its web page.
    }
#endif
    try {
        desk().open_in_browser(std::string(settings::SHARE_URL) + "?text=" + encoded);
        return {{"ok", true}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

json DesktopOps::open_url(const json& url_arg) {
    // Anything but a string becomes "", which the check below refuses.
    const std::string url = url_arg.is_string() ? url_arg.get<std::string>() : "";
    const std::string short_site = site_without_www(core::SITE);
    const bool allowed = url.rfind(core::SITE + "/", 0) == 0 ||
                         (!short_site.empty() && url.rfind(short_site + "/", 0) == 0);
    if (!allowed) return {{"ok", false}};
    // A failure to open the browser is not caught here and reaches the caller.
    desk().open_in_browser(url);
    return {{"ok", true}};
}

std::string DesktopOps::start_view() {
    // Unset gives "", leaving the choice of view to the page.
    const char* v = std::getenv("QP_START_VIEW");
    return v ? v : "";
}

void DesktopOps::setup_dnd() {
    try {
        desk().attach_drop_handler();
    } catch (...) {
        // A page without a drop zone, or a window that is gone: drops simply do nothing.
    }
}

}  // namespace app
