/*
 * A web view and page that keep the application's own page in place and send clicked links
 * elsewhere to a callback. AppPage lets the main frame move only within its home page and
 * subframes only to about: pages; a new window request gets a throwaway LinkCatcher that reports
 * its target and deletes itself. AppView trims the context menu to editing actions and hands
 * dropped local files to the page's script.
 */
#include "shell/app_view.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>

#include "core/json.h"

namespace shell {

namespace {

// Query and fragment are dropped, so hash or query changes of the home page stay in the view.
bool same_page(const QUrl& a, const QUrl& b) {
    return a.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == b.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery);
}

// A page that exists only to learn where a new window wanted to go; it never loads anything.
class LinkCatcher : public QWebEnginePage {
public:
    LinkCatcher(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_link, QObject* parent)
        : QWebEnginePage(profile, parent), _open_link(std::move(open_link)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (_open_link) _open_link(url);
        // Deletes itself after the first request; refusing it means nothing ever loads.
        deleteLater();
        return false;
    }

private:
    std::function<void(const QUrl&)> _open_link;
};

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, QUrl home, std::function<void(const QUrl&)> open_link,
                 QObject* parent)
    : QWebEnginePage(profile, parent), _home(std::move(home)), _open_link(std::move(open_link)) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (is_main_frame && same_page(url, _home)) return true;
    if (!is_main_frame && url.scheme() == QLatin1String("about")) return true;
    if (type == NavigationTypeLinkClicked && _open_link) _open_link(url);
    return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
    return new LinkCatcher(profile(), _open_link, this);
}

AppView::AppView(QWidget* parent) : QWebEngineView(parent) {}

QString AppView::drop_script(const QStringList& paths) {
    // The paths as a JSON list with every non-ASCII character escaped.
    core::json list = core::json::array();
    for (const QString& p : paths) list.push_back(p.toStdString());
    // Non-ASCII is escaped and invalid UTF-8 replaced rather than thrown, so the text can stand as
    // a script array literal.
    const std::string arg = list.dump(-1, ' ', true, core::json::error_handler_t::replace);
    return QStringLiteral("(function(){if(typeof window.__dropFile!=='function')return;"
                          "for(const p of %1)window.__dropFile(p);})();")
        .arg(QString::fromStdString(arg));
}

void AppView::contextMenuEvent(QContextMenuEvent* e) {
    static const QWebEnginePage::WebAction editing[] = {
        QWebEnginePage::Undo, QWebEnginePage::Redo,  QWebEnginePage::Cut,
        QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll};
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        const bool keep = std::any_of(std::begin(editing), std::end(editing),
                                      [&](auto a) { return pageAction(a) == action; });
        // Only the six editing actions survive.
        if (!keep) menu->removeAction(action);
    }
    // Nothing left means no menu; a shown one deletes itself on close.
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(e->globalPos());
}

void AppView::dropEvent(QDropEvent* e) {
    QStringList paths;
    if (_drops_armed && e->mimeData()) {
        for (const QUrl& url : e->mimeData()->urls()) {
            if (!url.isLocalFile()) continue;
            const QFileInfo info(QDir::cleanPath(url.toLocalFile()));
            // Paths are cleaned first, so one file dropped twice is passed once.
            if (info.exists() && (info.isFile() || info.isDir()) && !paths.contains(info.filePath()))
                paths.push_back(info.filePath());
        }
    }
    QWebEngineView::dropEvent(e);
    // The base handler runs first; the script then calls window.__dropFile per path, only if the
    // page defines it.
    if (!paths.isEmpty()) page()->runJavaScript(drop_script(paths));
}

}  // namespace shell
