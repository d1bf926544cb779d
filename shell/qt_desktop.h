// The desktop on Qt. Every call runs on the GUI thread: from a worker thread it is posted there
// and waited for; once the window has closed (close()), waiting callers get a failure instead of
// hanging on an event loop that no longer runs.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "app/desktop.h"

class QWidget;

namespace shell {

class QtDesktop : public QObject, public app::Desktop {
public:
    // `window` parents the dialogs; `arm_drops` switches the window's drop handler on.
    QtDesktop(QWidget* window, std::function<void()> arm_drops);

    // The window has closed: no further call reaches the GUI thread.
    void close() { _closed.store(true); }

    std::vector<std::string> choose_files() override;
    std::optional<std::string> choose_folder(const std::string& title) override;
    std::optional<std::string> clipboard_text() override;
    void set_clipboard_text(const std::string& text) override;
    void open_in_browser(const std::string& url) override;
    void open_with_default_app(const std::string& path) override;
    bool show_in_file_manager(const std::string& path) override;
    void attach_drop_handler() override;

private:
    template <class F>
    auto on_gui(F f) -> decltype(f());

    QPointer<QWidget> _window;
    std::function<void()> _arm_drops;
    std::atomic<bool> _closed{false};
};

}  // namespace shell
