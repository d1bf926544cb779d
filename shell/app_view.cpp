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

QString AppView::drop_script(const QString& path, double x, double y) {
    // The path as a JSON string with every non-ASCII character escaped.
    const std::string arg = core::json(path.toStdString()).dump(-1, ' ', true, core::json::error_handler_t::replace);
    return QStringLiteral(
               "(function(){var e=document.elementFromPoint(%1,%2);"
               "if(e&&e.closest('#dropzone')&&typeof window.__dropFile==='function')window.__dropFile(%3);})();")
        .arg(x)
        .arg(y)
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
        if (!keep) menu->removeAction(action);
    }
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(e->globalPos());
}

void AppView::dropEvent(QDropEvent* e) {
    QString first;
    if (_drops_armed && e->mimeData()) {
        for (const QUrl& url : e->mimeData()->urls()) {
            if (!url.isLocalFile()) continue;
            const QFileInfo info(QDir::cleanPath(url.toLocalFile()));
            if (info.exists() && (info.isFile() || info.isDir())) {
                first = info.filePath();
                break;
            }
        }
    }
    const QPointF at = e->position() / zoomFactor();
    QWebEngineView::dropEvent(e);
    if (!first.isEmpty()) page()->runJavaScript(drop_script(first, at.x(), at.y()));
}

}  // namespace shell
