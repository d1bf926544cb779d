/*
 * Runs every desktop call on the GUI thread that owns this QObject. Each public method puts its Qt
 * work in a lambda and hands it to on_gui. On that thread on_gui runs the lambda at once; from any
 * other thread it queues it as a packaged task and polls the future every 50 ms. The _closed flag
 * set by close() is checked before queuing and at each poll, so a worker waiting on a window whose
 * loop has stopped gets a runtime_error instead of blocking. An exception thrown inside a lambda
 * comes back to the caller through the future.
 */
#include "shell/qt_desktop.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QWidget>

#ifdef VANTELO_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#endif

namespace shell {

using namespace std::chrono_literals;

QtDesktop::QtDesktop(QWidget* window, std::function<void()> arm_drops)
    : _window(window), _arm_drops(std::move(arm_drops)) {}

template <class F>
auto QtDesktop::on_gui(F f) -> decltype(f()) {
    using R = decltype(f());
    // Already on this object's thread: queuing and then waiting here would block the very loop
    // that must run the task, so it runs inline.
    if (QThread::currentThread() == thread()) return f();
    // Checked before queuing, so no task is posted to a loop that has already stopped.
    if (_closed.load()) throw std::runtime_error("The window is closed");
    // Shared ownership keeps the task alive for the queued lambda even when this call has already
    // thrown on close and returned.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    // Queued to this object's thread; packaged_task stores either the result or the exception f
    // throws in the future.
    QMetaObject::invokeMethod(this, [task] { (*task)(); }, Qt::QueuedConnection);
    // Polling rather than one plain wait means a close during the wait ends it within about 50 ms.
    while (result.wait_for(50ms) != std::future_status::ready) {
        if (_closed.load()) throw std::runtime_error("The window is closed");
    }
    // get rethrows an exception raised by f, such as the browser or default-app failures below.
    return result.get();
}

std::vector<std::string> QtDesktop::choose_files() {
    return on_gui([this] {
        std::vector<std::string> out;
        // A cancelled dialog returns no names, so the list comes back empty.
        for (const auto& f : QFileDialog::getOpenFileNames(_window, QStringLiteral("Choose files to send")))
            out.push_back(f.toStdString());
        return out;
    });
}

std::optional<std::string> QtDesktop::choose_folder(const std::string& title) {
    return on_gui([this, title]() -> std::optional<std::string> {
        const QString dir = QFileDialog::getExistingDirectory(_window, QString::fromStdString(title));
        // Cancelling gives an empty path, reported as absent rather than as an empty string.
        if (dir.isEmpty()) return std::nullopt;
        return dir.toStdString();
    });
}

std::optional<std::string> QtDesktop::clipboard_text() {
    return on_gui([]() -> std::optional<std::string> {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // No clipboard data, or data without text, is absent; text that is present but empty still
        // comes back as an empty string.
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    });
}

void QtDesktop::set_clipboard_text(const std::string& text) {
    on_gui([text] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
}

void QtDesktop::open_in_browser(const std::string& url) {
    on_gui([url] {
        // StrictMode leaves a malformed address invalid, so openUrl fails and the caller gets the
        // error.
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
            throw std::runtime_error("The browser could not be started");
    });
}

void QtDesktop::open_with_default_app(const std::string& path) {
    on_gui([path] {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
            throw std::runtime_error("No application could open it");
    });
}

bool QtDesktop::show_in_file_manager(const std::string& path) {
    const QString item = QString::fromStdString(path);
#if defined(Q_OS_WIN)
    // Explorer takes the item in the system's own form, with backslashes.
    return on_gui([item] {
        return QProcess::startDetached(QStringLiteral("explorer"), {QStringLiteral("/select,"), QDir::toNativeSeparators(item)});
    });
#elif defined(Q_OS_MACOS)
    return on_gui([item] { return QProcess::startDetached(QStringLiteral("open"), {QStringLiteral("-R"), item}); });
#else
#ifdef VANTELO_DBUS
    // The freedesktop file manager call shows the item selected. It runs on the calling thread (page
    // calls never run on the GUI thread): a file manager slow to answer must not freeze the window.
    if (QThread::currentThread() != thread()) {
        auto bus = QDBusConnection::sessionBus();
        const QString service = QStringLiteral("org.freedesktop.FileManager1");
        // Each check must pass to make the call; a bus that is down or a service that is not
        // registered falls through to opening the folder.
        if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service).value()) {
            auto msg = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                      service, QStringLiteral("ShowItems"));
            // ShowItems takes a list of file URLs and a startup id, which is left empty here.
            msg << QStringList{QUrl::fromLocalFile(item).toString()} << QString();
            // Waits at most 5000 ms; an error reply or no reply falls through to the folder
            // fallback.
            if (bus.call(msg, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) return true;
        }
    }
#endif
    // Without a file manager that offers it, the containing folder opens.
    return on_gui([item] { return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(item).absolutePath())); });
#endif
}

void QtDesktop::attach_drop_handler() {
    on_gui([this] {
        // With no callback given, there is nothing to arm.
        if (_arm_drops) _arm_drops();
    });
}

}  // namespace shell
