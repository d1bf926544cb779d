/*
 * Builds the one window: an AppView shows an AppPage on its own profile, with a web channel that
 * exposes a PageBridge and a bootstrap script injected at document creation, so window.api exists
 * before the page's scripts run. The page's loadFinished sets a shared Loaded event that a
 * background thread can wait on. Closing asks Api how much work is in progress and, when there is
 * any, asks the user whether to stop it before the window goes.
 */
#include "shell/main_window.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "app/api.h"
#include "shell/app_view.h"
#include "shell/page_bridge.h"

namespace shell {

MainWindow::MainWindow(app::Api& api, const QString& page_path) : _api(api) {
    setWindowTitle(QStringLiteral("Vantelo"));
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    setStyleSheet(QStringLiteral("QMainWindow { background: %1; }").arg(QLatin1String(WINDOW_BACKGROUND)));

    const QUrl home = QUrl::fromLocalFile(page_path);
    // Links to other addresses go through open_url's site rule; it refuses anything else quietly.
    auto open_link = [&api](const QUrl& url) {
        // Fully encoded text goes to open_url on a worker thread, so the GUI thread never waits on
        // it.
        const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
        api.workers().spawn([&api, text] {
            try {
                api.open_url(text);
            } catch (...) {
                // No browser: the link simply does not open.
            }
        });
    };

    _view = new AppView(this);
    // An off-the-record profile: the page keeps no cache, cookies or storage on disk.
    auto* profile = new QWebEngineProfile(this);
    // The view is the page's parent, so the page goes with the view.
    _page = new AppPage(profile, home, open_link, _view);
    _page->setBackgroundColor(QColor(QLatin1String(WINDOW_BACKGROUND)));
    auto* settings = _page->settings();
    // The page comes from a file URL and may read other file URLs, but not remote ones; its
    // scripts can neither open windows nor reach the clipboard.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);

    _bridge = new PageBridge(api, this);
    auto* channel = new QWebChannel(_page);
    // This name must match channel.objects.vantelo in the bootstrap shim.
    channel->registerObject(QStringLiteral("vantelo"), _bridge);
    _page->setWebChannel(channel);

    QWebEngineScript boot;
    boot.setName(QStringLiteral("vantelo-api"));
    boot.setSourceCode(PageBridge::bootstrap_script());
    // DocumentCreation runs the script before any of the page's own, and the main world makes
    // window.api visible to them; sub-frames get none.
    boot.setInjectionPoint(QWebEngineScript::DocumentCreation);
    boot.setWorldId(QWebEngineScript::MainWorld);
    boot.setRunsOnSubFrames(false);
    _page->scripts().insert(boot);

    // Captures the shared Loaded rather than this, and any load result, a failed one included,
    // counts as loaded.
    connect(_page, &QWebEnginePage::loadFinished, this, [loaded = _loaded](bool) { loaded->set(); });

    // The page is fully set up before load, so its first document already gets the script and the
    // channel.
    _view->setPage(_page);
    setCentralWidget(_view);
    _page->load(home);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // For example, busy 1 gives the singular sentence, and busy 3 gives "3 transfers are still
    // running…".
    const std::size_t busy = _api.work_in_progress();
    if (busy == 0) return event->accept();
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(CLOSE_QUESTION_TITLE),
                    busy == 1 ? QStringLiteral("A transfer is still running or waiting for your answer.")
                              : QStringLiteral("%1 transfers are still running or waiting for your answer.").arg(busy),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QStringLiteral("Quitting stops them. What has arrived is kept, and sending the same "
                                          "item again resumes from there."));
    QPushButton* stop = box.addButton(QString::fromUtf8(CLOSE_STOP), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QString::fromUtf8(CLOSE_KEEP), QMessageBox::RejectRole);
    // Keep is the default, and only a click on Stop accepts; Escape or closing the box leaves the
    // window open.
    box.setDefaultButton(keep);
    box.exec();
    if (box.clickedButton() == stop)
        event->accept();
    else
        event->ignore();
}

void MainWindow::Loaded::set() {
    std::lock_guard lk(_m);
    _done = true;
    _cv.notify_all();
}

// The predicate copes with spurious wakeups and returns true at once if set already ran.
bool MainWindow::Loaded::wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(_m);
    return _cv.wait_for(lk, limit, [this] { return _done; });
}

}  // namespace shell
