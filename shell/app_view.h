// The web view of the window and its page.
//
// The page may show nothing but the application's own page: any other navigation is refused, and a
// link to another address is handed to `open_link` (the site rule of open_url decides whether it
// opens in the browser).
//
// Native file drops: Chromium gives the page no local paths, so the view takes them from the drop
// itself. Once armed (setup_dnd), a drop anywhere on the window hands every dropped path that exists
// to window.__dropFile, in order (the page then shows Send with the items added).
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

    // The script that hands each of `paths` to the page.
    static QString drop_script(const QStringList& paths);

protected:
    void dropEvent(QDropEvent* e) override;
    // Only the editing actions: reload, back or view-source would take the page's state away.
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    bool _drops_armed = false;
};

}  // namespace shell
