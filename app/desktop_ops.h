// The page's desktop operations: thin rules around the Desktop that the shell supplies (a
// PlainDesktop of its own until then). Each one answers with the result object the page expects; only
// the dialogs and open_url let a failure reach the page as a failed call. No lock: the desktop is an
// atomic pointer, and Desktop marshals its own calls.
#pragma once

#include <atomic>
#include <string>

#include "app/desktop.h"
#include "core/json.h"

namespace app {

using core::json;

class DesktopOps {
public:
    DesktopOps() = default;
    DesktopOps(const DesktopOps&) = delete;
    DesktopOps& operator=(const DesktopOps&) = delete;

    // The shell's desktop; null means this component's PlainDesktop (no window).
    void set_desktop(Desktop* desktop) { desktop_.store(desktop); }
    Desktop& desk();

    json select_files();
    json select_folder();
    json select_folder_to_send();
    std::string get_clipboard();
    json set_clipboard(const json& text);
    json open_path(const json& path);
    json reveal_path(const json& path);
    json file_info(const json& path);
    json disk_free(const json& folder);
    json share_whatsapp(const json& text);
    json open_url(const json& url);
    std::string start_view();
    void setup_dnd();

private:
    std::atomic<Desktop*> desktop_{nullptr};
    PlainDesktop plain_;
};

}  // namespace app
