// What the engine needs from the desktop: native dialogs, the clipboard, the default browser and opener,
// the file manager, and the native drop handler. The desktop shell implements it on the GUI thread;
// the command line and tests use PlainDesktop.
//
// Failures are exceptions (std::exception, whose what() is the text the page sees); the operations
// in desktop_ops.cpp turn them into the result objects the page expects.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Native open dialog, several files allowed; empty when cancelled.
    virtual std::vector<std::string> choose_files() = 0;
    // Native folder dialog titled `title`; nullopt when cancelled.
    virtual std::optional<std::string> choose_folder(const std::string& title) = 0;

    // The clipboard's text; nullopt when it holds no text.
    virtual std::optional<std::string> clipboard_text() = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;

    // Hands an address to the default browser.
    virtual void open_in_browser(const std::string& url) = 0;
    // Opens an existing file or folder with the desktop's default application.
    virtual void open_with_default_app(const std::string& path) = 0;
    // Shows an existing item in the file manager; false when no file manager could be started.
    virtual bool show_in_file_manager(const std::string& path) = 0;

    // Starts delivering native drops on the page's #dropzone to window.__dropFile.
    virtual void attach_drop_handler() = 0;
};

// A desktop without a window: no dialogs, browser or file manager; a clipboard of its own for
// the life of the process.
class PlainDesktop : public Desktop {
public:
    std::vector<std::string> choose_files() override;
    std::optional<std::string> choose_folder(const std::string& title) override;
    std::optional<std::string> clipboard_text() override;
    void set_clipboard_text(const std::string& text) override;
    void open_in_browser(const std::string& url) override;
    void open_with_default_app(const std::string& path) override;
    bool show_in_file_manager(const std::string& path) override;
    void attach_drop_handler() override {}

private:
    std::mutex _m;
    std::optional<std::string> _clip;
};

}  // namespace app
