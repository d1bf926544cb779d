// The web view of the window and its page.
//
// The page may show nothing but the application's own page: any other navigation is refused, and a
// link to another address is handed to `open_link` (the site rule of open_url decides whether it
// opens in the browser).
//
// Native file drops: Chromium gives the page no local paths, so the view takes them from the drop
// itself. Once armed (setup_dnd), a drop whose point lies inside the page's #dropzone hands the first
// dropped path that exists to window.__dropFile.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

namespace shell {

class AppPage : public QWebEnginePage {
public:
    AppPage(QWebEngineProfile* profile, QUrl home, std::function<void(const QUrl&)> open_link, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl _home;
    std::function<void(const QUrl&)> _open_link;
};

class AppView : public QWebEngineView {
public:
    explicit AppView(QWidget* parent = nullptr);

    void arm_drops() { _drops_armed = true; }

    // The script that hands `path` to the page when the point (in CSS pixels) is inside #dropzone.
    static QString drop_script(const QString& path, double x, double y);

protected:
    void dropEvent(QDropEvent* e) override;
    // Only the editing actions: reload, back or view-source would take the page's state away.
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    bool _drops_armed = false;
};

}  // namespace shell
