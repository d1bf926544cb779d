// The desktop application: the window on the page, Api behind window.api, the start-up routine and
// the shutdown steps.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <cstdio>
#include <cstdlib>

#include "app/api.h"
#include "platform/stop.h"
#include "platform/user.h"
#include "shell/app_view.h"
#include "shell/attention.h"
#include "shell/single_instance.h"
#include "shell/event_channel.h"
#include "shell/gui.h"
#include "shell/main_window.h"
#include "shell/notifiers.h"
#include "shell/qt_desktop.h"

namespace shell {

namespace {

constexpr auto PAGE_LOAD_LIMIT = std::chrono::seconds(20);

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The page ships next to the executable, in webapp/.
QIcon app_icon() {
    QIcon icon;
    for (int size : {32, 64, 256}) icon.addFile(QStringLiteral(":/assets/vantelo-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Next to the program (a build tree), or in share/vantelo beside its bin folder (an installation).
QString page_path() {
    const QDir dir(QCoreApplication::applicationDirPath());
    const QString built = dir.filePath(QStringLiteral("webapp/index.html"));
    const QString installed = dir.filePath(QStringLiteral("../share/vantelo/webapp/index.html"));
    return QFileInfo::exists(built) || !QFileInfo::exists(installed) ? built : QDir::cleanPath(installed);
}

// The page fills the Send screen from each vantelo:// link among a launch's arguments.
void open_links(app::Api& api, const QStringList& args) {
    for (const QString& arg : args)
        if (arg.startsWith(QLatin1String("vantelo:"), Qt::CaseInsensitive))
            api._emit("open_link", core::json{{"text", arg.left(2048).toStdString()}});
}

// Runs on a background thread once the window exists: the page's loaded event (at most 20 s),
// then the drop handler, then the editor bridge; a failed wait or drop step does not stop the rest.
void on_start(app::Api& api, std::shared_ptr<MainWindow::Loaded> loaded, const QStringList& args) {
    try {
        // In short slices, so a window closed during the wait lets the process end at once.
        const auto deadline = std::chrono::steady_clock::now() + PAGE_LOAD_LIMIT;
        while (!api.closing() && std::chrono::steady_clock::now() < deadline &&
               !loaded->wait(std::chrono::milliseconds(100))) {
        }
    } catch (...) {
    }
    if (api.closing()) return;
    app::Engine& engine = api.engine();
    engine.desktop().setup_dnd();
    engine.address().watch();
    engine.nearby().watch();
    open_links(api, args);
    engine.bridge().start();
}

}  // namespace

bool display_available() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("QT_QPA_PLATFORM");
#endif
}

int run_window(int argc, char** argv) {
    if (!display_available()) {
        std::fputs("vantelo: no display to open the window on; use 'vantelo receive' or 'vantelo send' "
                   "(see 'vantelo --help')\n",
                   stderr);
        return 2;
    }
    // Chromium's sandbox cannot run as root; for any other user it stays on.
    if (platform::is_superuser()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qt_app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantelo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vantelo"));
    // Ties the window to the installed vantelo.desktop, whose name and icon the task bar then shows.
    QGuiApplication::setDesktopFileName(QStringLiteral("vantelo"));
    QApplication::setWindowIcon(app_icon());

    // A window is running already: it takes this launch's arguments and comes to the front.
    // From Qt, which reads them as the system passed them (wide on Windows), its own options removed.
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (SingleInstance::hand_over(SingleInstance::socket_name(), args)) return 0;

    // Ctrl-C and termination close the window the same way the user does, so the shutdown steps run;
    // until the application goes, a later request has nothing more to close.
    const platform::StopListener stops([] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); });

    // The sink and the desktop outlive Api, whose threads may still use them while it shuts down.
    PageEventSink sink;
    SystemNotifier notifier;
    std::unique_ptr<AttentionSink> attention;
    std::unique_ptr<QtDesktop> desktop;
    app::Api api;

    MainWindow window(api, page_path());
    QPointer<AppView> view = window.view();
    desktop = std::make_unique<QtDesktop>(&window, [view] {
        if (view) view->arm_drops();
    });
    api.set_desktop(desktop.get());
    sink.attach(window.page());
    attention = std::make_unique<AttentionSink>(&window, sink, notifier);
    api.set_window(attention.get());

    SingleInstance instance;
    instance.listen(SingleInstance::socket_name(), [&api, &window](const QStringList& later) {
        window.showNormal();
        window.raise();
        window.activateWindow();
        open_links(api, later);
    });

    window.show();
    api.workers().spawn([&api, loaded = window.loaded(), args] { on_start(api, loaded, args); });
    const int rc = qt_app.exec();

    // The window has closed: later events and desktop calls fail quietly. Then the engine stops
    // everything (the remote link and the phone server first among the services) as Api goes.
    desktop->close();
    sink.detach();
    return rc;
}

}  // namespace shell
