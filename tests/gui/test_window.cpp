// The window's parts on the real web engine: native drops anywhere hand every existing path to
// window.__dropFile; the event channel delivers every event, in order and
// intact; window.api answers through worker threads and reports failures; the view stays on the
// application's page.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QAbstractButton>
#include <QMessageBox>
#include <QLocalSocket>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QMimeData>
#include <QThread>
#include <QProcess>
#include <QTimer>
#include <QTemporaryDir>
#include <QWebEngineProfile>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "shell/app_view.h"
#include "shell/attention.h"
#include "shell/single_instance.h"
#include "shell/event_channel.h"
#include "shell/main_window.h"
#include "shell/qt_desktop.h"

using core::json;

namespace {

QVariant js(QWebEnginePage* page, const QString& code, int timeout_ms = 15000) {
    QVariant out;
    bool done = false;
    page->runJavaScript(code, [&](const QVariant& v) {
        out = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, timeout_ms)) qWarning("script timed out: %s", qPrintable(code));
    return out;
}

// The result of a promise-returning expression, as JSON text.
QString await_js(QWebEnginePage* page, const QString& expr) {
    js(page, QStringLiteral("window.__r = undefined; Promise.resolve().then(() => %1)"
                            ".then(v => { window.__r = 'ok:' + JSON.stringify(v); },"
                            " e => { window.__r = 'error:' + e.message; });")
                 .arg(expr));
    QString r;
    const bool answered = QTest::qWaitFor([&] {
        r = js(page, QStringLiteral("window.__r === undefined ? '' : window.__r")).toString();
        return !r.isEmpty();
    }, 15000);
    return answered ? r : QStringLiteral("no answer");
}

}  // namespace

// A file manager that takes its time: ShowItems answers after 1.5 s and notes what it was asked
// to show. Runs in a process of its own, on the test's own session bus.
class SlowFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit SlowFileManager(QString record) : _record(std::move(record)) {}

public Q_SLOTS:
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) {
        QThread::msleep(1500);
        QFile f(_record);
        if (f.open(QIODevice::Append)) f.write(uris.join(QLatin1Char('\n')).toUtf8() + "\n");
    }

private:
    QString _record;
};

class WindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    std::unique_ptr<app::Api> api;
    std::unique_ptr<shell::MainWindow> window;
    std::unique_ptr<shell::QtDesktop> desktop;

    void open(const QString& page_path) {
        qputenv("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("config")).toUtf8());
        api = std::make_unique<app::Api>();
        window = std::make_unique<shell::MainWindow>(*api, page_path);
        QPointer<shell::AppView> view = window->view();
        desktop = std::make_unique<shell::QtDesktop>(window.get(), [view] {
            if (view) view->arm_drops();
        });
        api->set_desktop(desktop.get());
        window->show();
        QVERIFY(QTest::qWaitFor([&] { return window->loaded()->wait(std::chrono::milliseconds(0)); }, 30000));
    }

    QString write(const QString& name, const QByteArray& content) {
        QFile f(tmp.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return f.fileName();
    }

    void drop_at(const QPoint& at, const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QWidget* target = window->view();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
    }

    // Starts this test program again as another user (nobody), with `env`.
    static void start_as_other_user(QProcess& p, const QProcessEnvironment& env, const QStringList& args) {
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/usr/bin/setpriv"),
                QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                            QStringLiteral("--clear-groups")} +
                    args);
    }

    QPoint centre_of(const QString& selector) {
        const auto r = js(window->page(), QStringLiteral("(() => { const b = document.querySelector('%1')"
                                                         ".getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()")
                                              .arg(selector))
                           .toList();
        return QPoint(r.value(0).toInt(), r.value(1).toInt());
    }

private Q_SLOTS:
    void cleanup() {
        if (desktop) desktop->close();
        window.reset();
        api.reset();
        desktop.reset();
    }

    void drops_anywhere_hand_over_every_existing_path_and_show_send() {
        open(QStringLiteral(VANTELO_WEBAPP));
        QVERIFY(QTest::qWaitFor([&] { return js(window->page(), "document.documentElement.dataset.ready").toString() == "true"; }, 20000));
        js(window->page(), "window.__drops = []; const real = window.__dropFile;"
                           "window.__dropFile = (p) => { window.__drops.push(p); real(p); };");
        const QString first = write(QStringLiteral("clip ş.mov"), QByteArray(4096, 'x'));
        const QString second = write(QStringLiteral("other.txt"), "y");
        const QUrl missing = QUrl::fromLocalFile(tmp.filePath(QStringLiteral("gone.txt")));

        // Before setup_dnd nothing is delivered.
        drop_at(centre_of("#recv-start"), {QUrl::fromLocalFile(first)});
        QTest::qWait(300);
        QCOMPARE(js(window->page(), "window.__drops.length").toInt(), 0);

        // Dropped on the Receive screen: every existing path, in order, and the Send screen shows them.
        api->setup_dnd();
        drop_at(centre_of("#recv-start"), {missing, QUrl::fromLocalFile(first), QUrl::fromLocalFile(second),
                                          QUrl::fromLocalFile(first)});
        QVERIFY(QTest::qWaitFor([&] { return js(window->page(), "window.__drops.length").toInt() == 2; }, 10000));
        QCOMPARE(js(window->page(), "window.__drops[0]").toString(), first);
        QCOMPARE(js(window->page(), "window.__drops[1]").toString(), second);
        QVERIFY(QTest::qWaitFor([&] {
            const QString items = js(window->page(), "document.querySelector('#send-items').innerText").toString();
            return items.contains("clip ş.mov") && items.contains("other.txt");
        }, 10000));
        QVERIFY(!js(window->page(), "document.querySelector('#view-send').hidden").toBool());

        // With nothing that exists, nothing reaches the page.
        drop_at(centre_of("#dropzone"), {missing, QUrl(QStringLiteral("https://example.com/a.txt"))});
        QTest::qWait(500);
        QCOMPARE(js(window->page(), "window.__drops.length").toInt(), 2);
    }

    void events_arrive_complete_in_order_and_intact() {
        const QString page = write(QStringLiteral("events.html"),
                                   "<!doctype html><script>window.got = []; window.calls = 0;"
                                   "window.__qpOn = (m) => { window.got.push(m); };</script>");
        open(page);
        shell::PageEventSink sink;
        sink.attach(window->page());
        api->set_window(&sink);

        constexpr int THREADS = 4, EACH = 2500;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i)
                    api->_emit("recv_progress", json{{"name", "Fotoğraf › ✅ " + std::to_string(t)}, {"done", i}});
            });
        for (auto& th : threads) th.join();
        QVERIFY(QTest::qWaitFor([&] { return js(window->page(), "window.got.length").toInt() == THREADS * EACH; }, 60000));
        const QString verdict = js(window->page(), QStringLiteral(
            "(() => { const next = {}; for (const m of window.got) {"
            "  if (m.event !== 'recv_progress') return 'event ' + m.event;"
            "  const t = m.payload.name; if (!t.startsWith('Fotoğraf › ✅ ')) return 'text ' + t;"
            "  if ((next[t] || 0) !== m.payload.done) return 'order ' + t + ' ' + m.payload.done;"
            "  next[t] = m.payload.done + 1; } return 'ok'; })()")).toString();
        QCOMPARE(verdict, QStringLiteral("ok"));

        // A hook that throws costs only its own event.
        js(window->page(), "window.got = []; window.__qpOn = (m) => { if (m.payload === 1) throw new Error('x'); window.got.push(m.payload); };");
        for (int i = 0; i < 3; ++i) api->_emit("log", i);
        QVERIFY(QTest::qWaitFor([&] { return js(window->page(), "window.got.join(',')").toString() == "0,2"; }, 10000));
        api->set_window(nullptr);
    }

    void the_page_api_answers_from_workers_and_reports_failures() {
        const QString page = write(QStringLiteral("api.html"), "<!doctype html><title>api</title>");
        open(page);
        QCOMPARE(await_js(window->page(), "window.api.get_device()"),
                 QStringLiteral("ok:") + QString::fromStdString(json(api->get_device()).dump()));
        QCOMPARE(await_js(window->page(), "window.api.file_info('/nonexistent')"), QStringLiteral("ok:null"));
        api->set_desktop(nullptr);  // no window behind the dialogs: the call fails
        QCOMPARE(await_js(window->page(), "window.api.select_files()"), QStringLiteral("error:No desktop is available"));
        QCOMPARE(js(window->page(), "typeof window.api._emit + ',' + Object.isFrozen(window.api)").toString(),
                 QStringLiteral("undefined,true"));
        // Calls run at the same time: an answer is not held up by a slow call before it.
        QCOMPARE(await_js(window->page(), "Promise.all([window.api.get_stats(), window.api.parse_conn('IP 10.0.0.5')])"),
                 QStringLiteral(R"(ok:[{"sent":0,"recv":0,"failed":0,"cancelled":0,"total_bytes":0,"total_h":"0 B","count":0},{"ip":"10.0.0.5"}])"));
    }

    // Closing asks first only while something runs; "Keep running" keeps the window, "Stop and quit"
    // closes it.
    void closing_with_work_in_progress_asks_first() {
        open(QStringLiteral(VANTELO_WEBAPP));
        QVERIFY(window->close());  // nothing runs: no question
        window->show();

        api->engine().transfers().open(77);
        QString asked;
        auto answer_with = [&](const char* button) {
            QTimer::singleShot(0, [&asked, button] {
                QVERIFY(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000));
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box);
                asked = box->text();
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == QString::fromUtf8(button)) b->click();
            });
        };
        answer_with(shell::CLOSE_KEEP);
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QCOMPARE(asked, QStringLiteral("A transfer is still running or waiting for your answer."));

        answer_with(shell::CLOSE_STOP);
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
        api->engine().transfers().close(77);
    }

    // An offer that arrives while the window is not in front asks for attention through the
    // notifier (a stand-in here), with the sender's text shown as text; clicking brings the window up.
    void an_offer_asks_for_attention_only_when_the_window_is_not_in_front() {
        struct RecordingNotifier : shell::Notifier {
            std::vector<std::pair<QString, QString>> shown;
            std::function<void()> click;
            void notify(const QString& title, const QString& body, std::function<void()> on_click) override {
                shown.emplace_back(title, body);
                click = std::move(on_click);
            }
        } notifier;
        struct CountingSink : app::EventSink {
            std::atomic<int> events{0};
            void emit(const std::string&, const core::json&) noexcept override { ++events; }
        } next;
        QWidget w;
        shell::AttentionSink sink(&w, next, notifier);
        const json offer{{"rid", "1"}, {"peer", "192.168.1.31:50122"}, {"name", "<b>Photos</b> · 12 dosya"},
                         {"size_h", "70.0 MB"}, {"fits", true}};
        auto emit_from_worker = [&](const char* event) { std::thread([&] { sink.emit(event, offer); }).join(); };

        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(w.isActiveWindow());
        emit_from_worker("incoming");
        QTest::qWait(200);
        QCOMPARE(notifier.shown.size(), std::size_t(0));

        w.hide();
        emit_from_worker("incoming");
        emit_from_worker("log");
        QTRY_COMPARE(notifier.shown.size(), std::size_t(1));
        QCOMPARE(notifier.shown[0].first, QStringLiteral("Incoming transfer"));
        QCOMPARE(notifier.shown[0].second,
                 QStringLiteral("192.168.1.31:50122 wants to send &lt;b&gt;Photos&lt;/b&gt; · 12 dosya (70.0 MB)"));
        QCOMPARE(next.events.load(), 3);  // every event still goes on to the page

        notifier.click();
        QVERIFY(w.isVisible());
    }

    // A second launch hands its arguments to the running one over the local socket and exits 0;
    // with nobody running, it says so (exit 3 here) and would open a window of its own.
    void a_second_launch_hands_its_arguments_to_the_first() {
        const QString name = QStringLiteral("vantelo-test-%1").arg(QCoreApplication::applicationPid());
        auto second = [&](const QStringList& args) {
            QProcess p;
            p.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--hand-over"), name} + args);
            if (!p.waitForFinished(15000)) return -1;
            return p.exitCode();
        };
        QCOMPARE(second({QStringLiteral("x")}), 3);

        shell::SingleInstance first;
        std::vector<QStringList> received;
        QVERIFY(first.listen(name, [&](const QStringList& args) { received.push_back(args); }));
        const QStringList link{QStringLiteral("vantelo://10.0.0.5:51888/4321"), QStringLiteral("ş ü")};
        // The second process waits for the answer, which needs this event loop: run it meanwhile.
        std::atomic<int> code{-1};
        std::thread launch([&] { code = second(link); });
        const bool ended = QTest::qWaitFor([&] { return code != -1; }, 20000);
        launch.join();
        QVERIFY(ended);
        QCOMPARE(code.load(), 0);
        QCOMPARE(received.size(), std::size_t(1));
        QCOMPARE(received[0], link);

        // A peer that sends garbage and lingers is cut off; the next launch still gets through.
        QLocalSocket junk;
        junk.connectToServer(name);
        QVERIFY(junk.waitForConnected(3000));
        junk.write(QByteArray(70 * 1024, '\xff'));
        junk.flush();
        QTRY_VERIFY_WITH_TIMEOUT(junk.state() == QLocalSocket::UnconnectedState, 10000);
        code = -1;
        std::thread again([&] { code = second({QStringLiteral("vantelo://h:1/123")}); });
        const bool ended_again = QTest::qWaitFor([&] { return code != -1; }, 20000);
        again.join();
        QVERIFY(ended_again);
        QCOMPARE(code.load(), 0);
        QCOMPARE(received.size(), std::size_t(2));
    }

    // Show in folder asks the file manager from the page call's thread: a file manager that takes
    // seconds to answer never holds up the window.
    // Without a session runtime folder the socket lives in a private folder of the user's own. A
    // plain file that another user put at that name in the shared temporary folder sends it to the
    // data folder instead, and a second launch still finds the first window.
    void a_file_at_the_shared_name_does_not_split_the_windows() {
        if (::geteuid() != 0) QSKIP("needs a second user: runs where the tests run as root");
        QTemporaryDir shared, config;
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        QVERIFY(::chmod(QFile::encodeName(config.path()).constData(), 0777) == 0);
        QFile taken(shared.filePath(QStringLiteral("vantelo-65534")));  // root's, in nobody's way
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), shared.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        const QString self = QCoreApplication::applicationFilePath();
        const QString link = QStringLiteral("vantelo://10.0.0.5:51888/4321");

        QProcess first;
        start_as_other_user(first, env, {self, QStringLiteral("--first-window")});
        QVERIFY(first.waitForReadyRead(20000));
        QCOMPARE(first.readLine().trimmed(), QByteArray("listening"));
        QProcess second;
        start_as_other_user(second, env, {self, QStringLiteral("--hand-over"), QStringLiteral("-"), link});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(first.waitForFinished(20000));
        QCOMPARE(first.readAll().trimmed(), link.toUtf8());
        QVERIFY(taken.exists());
    }

    // Links carry addresses and PINs: a launch never hands them to another user's window, and a
    // window takes nothing from another user's launch, even where the socket could be reached.
    void links_never_cross_between_users() {
        if (::geteuid() != 0) QSKIP("needs a second user: runs where the tests run as root");
        const QByteArray link = "vantelo://10.0.0.5:51888/4321";

        QTemporaryDir runtime;
        QVERIFY(::chown(QFile::encodeName(runtime.path()).constData(), 65534, 65534) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess others;
        start_as_other_user(others, env, {QCoreApplication::applicationFilePath(), QStringLiteral("--first-window")});
        QVERIFY(others.waitForReadyRead(20000));
        QCOMPARE(others.readLine().trimmed(), QByteArray("listening"));
        QVERIFY(!shell::SingleInstance::hand_over(runtime.filePath(QStringLiteral("vantelo.window")),
                                                  {QString::fromUtf8(link)}));
        QVERIFY(!others.waitForFinished(1000));  // it was given nothing
        others.kill();
        others.waitForFinished(5000);
        QVERIFY(!others.readAll().contains(link));

        QTemporaryDir open_dir;
        QVERIFY(::chmod(QFile::encodeName(open_dir.path()).constData(), 0777) == 0);
        const QString name = open_dir.filePath(QStringLiteral("window"));
        shell::SingleInstance mine;
        std::vector<QStringList> received;
        QVERIFY(mine.listen(name, [&](const QStringList& args) { received.push_back(args); }));
        QVERIFY(::chmod(QFile::encodeName(name).constData(), 0777) == 0);
        QProcess intruder;  // a plain client that sends without asking who listens
        start_as_other_user(intruder, QProcessEnvironment::systemEnvironment(),
                            {QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                             QStringLiteral("import socket, sys\n"
                                            "s = socket.socket(socket.AF_UNIX)\n"
                                            "s.connect(sys.argv[1])\n"
                                            "s.sendall(b'[\"%1\"]\\n')\n"
                                            "s.settimeout(5)\n"
                                            "try:\n    print(repr(s.recv(1)))\n"
                                            "except OSError as e:\n    print('cut off')\n")
                                 .arg(QString::fromUtf8(link)),
                             name});
        QVERIFY(QTest::qWaitFor([&] { return intruder.state() == QProcess::NotRunning; }, 20000));
        const QByteArray answer = intruder.readAllStandardOutput().trimmed();
        QVERIFY2(answer == "b''" || answer == "cut off", (answer + intruder.readAllStandardError()).constData());
        QTest::qWait(200);
        QVERIFY(received.empty());
    }

    void show_in_folder_leaves_the_window_free_while_the_file_manager_answers() {
        QProcess bus;
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        QVERIFY(bus.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&] { return bus.canReadLine(); }, 10000));
        const QByteArray address = bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);  // before this process first asks for the session bus

        const QString record = tmp.filePath(QStringLiteral("shown.txt"));
        QProcess manager;
        manager.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--slow-file-manager"), record});
        QVERIFY(manager.waitForStarted(5000));
        const QString service = QStringLiteral("org.freedesktop.FileManager1");
        QVERIFY(QTest::qWaitFor([&] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value();
        }, 15000));

        open(QStringLiteral(VANTELO_WEBAPP));
        const QString file = write(QStringLiteral("shown.bin"), "x");
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        std::atomic<bool> done{false};
        json answer;
        QElapsedTimer clock;
        clock.start();
        std::thread call([&] {
            answer = api->reveal_path(file.toStdString());
            done = true;
        });
        const bool answered = QTest::qWaitFor([&] { return done.load(); }, 15000);
        call.join();
        ticker.stop();
        QVERIFY(answered);
        QVERIFY2(answer == (json{{"ok", true}}), qPrintable(QString::fromStdString(answer.dump()) + QStringLiteral(" after %1 ms").arg(clock.elapsed())));
        QVERIFY2(clock.elapsed() >= 1400, "the stand-in answered after its pause");
        // The window's loop kept turning all along: at least half the ticks of the time taken.
        QVERIFY2(ticks >= clock.elapsed() / 40, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(clock.elapsed())));
        QFile shown(record);
        QVERIFY(shown.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(shown.readAll()).trimmed(), QUrl::fromLocalFile(file).toString());

        manager.kill();
        manager.waitForFinished(5000);
        bus.kill();
        bus.waitForFinished(5000);
    }

    void the_icon_is_built_in() {
        for (int size : {32, 64, 256}) {
            const QIcon icon(QStringLiteral(":/assets/vantelo-%1.png").arg(size));
            QVERIFY(!icon.isNull());
            QCOMPARE(icon.availableSizes().value(0), QSize(size, size));
        }
    }

    void the_view_stays_on_the_application_page() {
        const QString page = write(QStringLiteral("nav.html"),
                                   "<!doctype html><a id=out href='https://elsewhere.example/'>x</a>"
                                   "<a id=blank target=_blank href='https://elsewhere.example/b'>y</a>");
        open(page);
        const QUrl home = window->page()->url();
        js(window->page(), "document.getElementById('out').click()");
        js(window->page(), "document.getElementById('blank').click()");
        js(window->page(), "location.href = 'file:///etc/hostname'");
        QTest::qWait(1500);
        QCOMPARE(window->page()->url(), home);
        QCOMPARE(js(window->page(), "document.getElementById('out') !== null").toBool(), true);
    }
};

int main(int argc, char** argv) {
    // The stand-in file manager of the Show in folder test.
    if (argc >= 3 && std::string(argv[1]) == "--slow-file-manager") {
        QCoreApplication manager(argc, argv);
        SlowFileManager fm(QString::fromLocal8Bit(argv[2]));
        auto bus = QDBusConnection::sessionBus();
        if (!bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fm, QDBusConnection::ExportScriptableSlots) ||
            !bus.registerService(QStringLiteral("org.freedesktop.FileManager1")))
            return 4;
        return manager.exec();
    }
    // The second launch of the hand-over tests: this program, started again by the test. The name
    // "-" is this session's own, as a real launch finds it.
    if (argc >= 3 && std::string(argv[1]) == "--hand-over") {
        QCoreApplication second(argc, argv);
        QStringList args;
        for (int i = 3; i < argc; ++i) args.push_back(QString::fromLocal8Bit(argv[i]));
        const QString name = std::string(argv[2]) == "-" ? shell::SingleInstance::socket_name() : QString::fromLocal8Bit(argv[2]);
        return shell::SingleInstance::hand_over(name, args) ? 0 : 3;
    }
    // A first window without the window: takes this session's name, says "listening", prints the
    // arguments of the first launch that hands any over, and ends.
    if (argc >= 2 && std::string(argv[1]) == "--first-window") {
        QCoreApplication first(argc, argv);
        shell::SingleInstance instance;
        if (!instance.listen(shell::SingleInstance::socket_name(), [](const QStringList& args) {
                std::printf("%s\n", args.join(QLatin1Char(' ')).toLocal8Bit().constData());
                QCoreApplication::exit(0);
            }))
            return 5;
        std::printf("listening\n");
        std::fflush(stdout);
        QTimer::singleShot(30000, [] { QCoreApplication::exit(6); });
        return first.exec();
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // the web engine asks for it
    QApplication qt_app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_window.moc"
