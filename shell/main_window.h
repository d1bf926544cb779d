// The application's one window: the page in a web view, with Api behind window.api.
#pragma once

#include <QMainWindow>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace app {
class Api;
}

namespace shell {

class AppView;
class AppPage;
class PageBridge;

inline constexpr int WINDOW_WIDTH = 1240;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 1040;
inline constexpr int WINDOW_MIN_HEIGHT = 720;
inline constexpr const char* WINDOW_BACKGROUND = "#051424";
inline constexpr const char* CLOSE_QUESTION_TITLE = "Quit Vantelo?";
inline constexpr const char* CLOSE_STOP = "Stop and quit";
inline constexpr const char* CLOSE_KEEP = "Keep running";

class MainWindow : public QMainWindow {
public:
    MainWindow(app::Api& api, const QString& page_path);

    AppPage* page() const { return _page; }
    AppView* view() const { return _view; }

    // The page-loaded event, to wait for off the GUI thread. It outlives the window, so a waiter
    // is never left on a destroyed object.
    class Loaded {
    public:
        void set();
        // True when the page loaded before `limit` passed.
        bool wait(std::chrono::milliseconds limit);

    private:
        std::mutex _m;
        std::condition_variable _cv;
        bool _done = false;
    };
    std::shared_ptr<Loaded> loaded() const { return _loaded; }

protected:
    // With transfers running or offers waiting, asks before closing: stopping keeps partial data,
    // which resumes later. Without, closes at once.
    void closeEvent(QCloseEvent* event) override;

private:
    app::Api& _api;
    AppView* _view;
    AppPage* _page;
    PageBridge* _bridge;
    std::shared_ptr<Loaded> _loaded = std::make_shared<Loaded>();
};

}  // namespace shell
