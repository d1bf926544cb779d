/*
 * Gives PlainDesktop its behaviour: every dialog, browser and opener call throws the same
 * runtime_error, the file manager reports false, and the clipboard is a mutex-guarded optional
 * that starts empty, so clipboard_text gives nullopt until something is set.
 */
#include "app/desktop.h"

#include <stdexcept>

namespace app {

namespace {
[[noreturn]] void no_desktop() { throw std::runtime_error("No desktop is available"); }
}  // namespace

std::vector<std::string> PlainDesktop::choose_files() { no_desktop(); }

std::optional<std::string> PlainDesktop::choose_folder(const std::string&) { no_desktop(); }

std::optional<std::string> PlainDesktop::clipboard_text() {
    std::lock_guard lk(_m);
    return _clip;
}

void PlainDesktop::set_clipboard_text(const std::string& text) {
    std::lock_guard lk(_m);
    _clip = text;
}

void PlainDesktop::open_in_browser(const std::string&) { no_desktop(); }

void PlainDesktop::open_with_default_app(const std::string&) { no_desktop(); }

bool PlainDesktop::show_in_file_manager(const std::string&) { return false; }

}  // namespace app
