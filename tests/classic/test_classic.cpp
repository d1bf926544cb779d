// The classic window on real widgets (offscreen, or Xvfb for the screenshots), real sockets and real
// processes: its own widgets, the UI queue, sign-in against a stand-in service, the receive and send
// tabs, and both directions of single-file transfers with resume.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QUrlQuery>
#include <QClipboard>
#include <QDropEvent>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "classic/style.h"
#include "classic/widgets.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/names.h"
#include "core/wire.h"
#include "net/socket.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/planted.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using core::json;
using namespace classic;

namespace {

// Paths the test service answers for sign-in and heartbeat; requests are counted and read back
// under these exact strings.
const std::string LOGIN = "/auth-api.php?action=login";
const std::string HEARTBEAT = "/track-download.php?action=heartbeat";

// Boxes are recorded, never shown; yes/no questions take the queued answers (Yes when none).
struct RecordingDialogs : Dialogs {
    // Each list keeps its texts in the order the window produced them; answers are taken from the
    // front, one per question.
    QStringList errors, questions, urls;
    QList<bool> answers;
    QString file_to_open, folder_to_choose;
    void error(QWidget*, const QString&, const QString& text) override { errors << text; }
    bool ask_yes_no(QWidget*, const QString&, const QString& text) override {
        questions << text;
        // An empty queue answers Yes, so tests that never set answers accept every offer.
        return answers.isEmpty() ? true : answers.takeFirst();
    }
    // Returns whatever the test set; an empty string is what the window receives from a cancelled
    // dialog.
    QString open_file(QWidget*) override { return file_to_open; }
    QString choose_folder(QWidget*, const QString&) override { return folder_to_choose; }
    bool open_url(const QString& url) override {
        urls << url;
        // Reports success, so the window goes on as if a browser or mail program had opened the
        // address.
        return true;
    }
};

// Tolerates null because the panes become null once the main screen is torn down.
QString log_text(QPlainTextEdit* pane) { return pane ? pane->toPlainText() : QString(); }

// Binds port 0 so the system picks a free port, reads that number back, and releases it for the
// window to bind.
int free_port() {
    auto l = net::Listener::open("127.0.0.1", 0, 1);
    const int port = l.port();
    l.close();
    return port;
}

// Presses at (5,5), inside the widget; the widgets tested here act on the press itself.
void press(QWidget* w) { QTest::mousePress(w, Qt::LeftButton, {}, QPoint(5, 5)); }

// A peer of the single-file form in a process of its own: offers FILE, and after an accepting answer
// sends its bytes from the offset the receiver holds (only STOP bytes in all when STOP >= 0, then it
// leaves as if interrupted). Prints the answer and the closing message as JSON lines.
int single_peer(int argc, char** argv) {
    // argv[1] is the --single-peer flag; argv[2] to argv[6] are host, port, PIN, file path and
    // stop offset.
    if (argc < 7) return 2;
    const std::string host = argv[2], pin = argv[4], path = argv[5];
    const int port = std::stoi(argv[3]);
    const long long stop = std::stoll(argv[6]);
    const std::string bytes = test::read_file(path);
    const std::string name = fs::path(path).filename().string();
    auto sock = net::Socket::connect(host, port, std::chrono::seconds(5));
    // The offer carries the PIN and the transfer id derived from name and size, which the receiver
    // uses to find a partial file.
    core::send_json(sock, json{{"type", "offer"}, {"name", name}, {"size", bytes.size()}, {"pin", pin},
                               {"tid", core::transfer_id(name, static_cast<std::int64_t>(bytes.size()))}});
    const json resp = core::recv_json(sock);
    // The answer is printed and flushed first, so the parent reads it even when this process
    // leaves after a partial send.
    std::printf("%s\n", resp.dump().c_str());
    std::fflush(stdout);
    if (resp.value("accept", false) != true) return 0;
    // have is the number of bytes the receiver already holds, and sending starts at that offset.
    std::size_t from = resp.value("have", std::size_t{0});
    // Example: a 3,000,000-byte file with STOP 1,000,000 and have 0 sends bytes 0 to 999,999 and
    // returns without waiting for a closing message.
    std::size_t to = stop >= 0 ? std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(stop)) : bytes.size();
    // Nothing is sent when the receiver already holds everything up to the end point.
    if (to > from) sock.send_all(bytes.data() + from, to - from);
    if (stop >= 0) return 0;
    std::printf("%s\n", core::recv_json(sock).dump().c_str());
    return 0;
}

// Whether two files hold the same bytes, compared a piece at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    // Two 1 MiB buffers, so large files are never read whole.
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // A short read on only one side means the files differ in length; equal counts are then
        // compared byte by byte.
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    // Both streams must reach end of file together; a read error on either leaves eof unset, which
    // counts as a difference.
    return fa.eof() && fb.eof();
}

// Owns one child process. A start that fails within 10 s aborts the whole run through qFatal, and
// the destructor kills a child that is still running.
struct Process {
    QProcess p;
    Process(const QString& program, const QStringList& args) {
        // Standard output is kept apart from error output, so callers can read answers from stdout
        // alone.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(program, args);
        if (!p.waitForStarted(10000)) qFatal("cannot start %s", qPrintable(program));
    }
    ~Process() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    // Waits for the process to end and returns its standard output.
    QString finish(int ms = 60000) {
        // Returns whatever output has arrived, even when the wait times out.
        p.waitForFinished(ms);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
};

}  // namespace

// Each test slot builds its window through open(); cleanup() after every slot destroys app, window
// and data folder in that order.
class ClassicTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<RecordingDialogs> dialogs_;
    std::unique_ptr<App> app_;

    // A fresh window with its own data folder; `signed_in` saves a sign-in record first.
    App& open(Settings settings = {}, const json& saved_auth = nullptr) {
        // The old App goes before the widget it draws into, and both before the old data folder is
        // replaced.
        app_.reset();
        window_.reset();
        tmp_ = std::make_unique<test::TempDir>();
        ::setenv("XDG_CONFIG_HOME", (tmp_->path() / "config").c_str(), 1);
        // Saved only after XDG_CONFIG_HOME points at the fresh folder, so the App built below
        // finds this record and no other.
        if (!saved_auth.is_null()) core::save_auth(saved_auth);
        window_ = std::make_unique<QWidget>();
        dialogs_ = std::make_unique<RecordingDialogs>();
        if (settings.address_probe.empty()) settings.address_probe = "127.0.0.1";
        app_ = std::make_unique<App>(window_.get(), *dialogs_, settings);
        window_->show();
        return *app_;
    }

    // The main screen without an account, receiving into a fresh folder on a free port.
    App& open_offline_receiver(fs::path& folder, const QString& pin = "4321") {
        App& app = open();
        // Leaves the sign-in screen first, so the main screen's fields exist before they are
        // filled.
        app._continue_offline();
        folder = tmp_->path() / "in";
        fs::create_directories(folder);
        app.recv_folder_var->setText(QString::fromStdString(folder.string()));
        app.port_var->setText(QString::number(free_port()));
        app.pin_var->setText(pin);
        return app;
    }

    // Only labels visible within root count, matching what a screenshot would show.
    static QStringList visible_texts(QWidget* root) {
        QStringList out;
        for (auto* l : root->findChildren<QLabel*>())
            if (l->isVisibleTo(root)) out << l->text();
        return out;
    }

    // Does nothing unless CLASSIC_SCREENSHOTS names a folder; when it does, the shot also fails if
    // any visible label reads null, None or undefined, which would put a missing value on screen.
    void shot(QWidget* w, const QString& name) {
        const QByteArray dir = qgetenv("CLASSIC_SCREENSHOTS");
        if (dir.isEmpty()) return;
        QDir().mkpath(QString::fromUtf8(dir));
        QVERIFY(w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png"));
        for (const QString& t : visible_texts(w)) {
            QVERIFY2(t != "null" && t != "None" && t != "undefined", qPrintable(name + ": " + t));
        }
    }

private Q_SLOTS:
    void cleanup() {
        app_.reset();
        window_.reset();
        tmp_.reset();
    }

    void rounded_shapes_and_logo_scaling() {
        // Corners of a box from (1,1) to (179,43) with radius 12: each corner gives the point 12
        // before it, the corner itself and the point 12 after it, for example (13,1), (167,1),
        // (179,1), twelve points in all.
        const auto pts = _round_pts(1, 1, 179, 43, 12);
        const std::vector<QPointF> want{{13, 1}, {167, 1}, {179, 1},  {179, 13}, {179, 31}, {179, 43},
                                        {167, 43}, {13, 43}, {1, 43}, {1, 31},   {1, 13},   {1, 1}};
        QCOMPARE(pts, want);
        const QPolygonF outline = smooth_polygon(pts);
        // 24 smoothed points for each of the 12 input points plus one closing point: 12 * 24 + 1 =
        // 289.
        QCOMPARE(outline.size(), 12 * 24 + 1);
        QVERIFY(outline.containsPoint(QPointF(90, 22), Qt::OddEvenFill));
        QVERIFY(!outline.containsPoint(QPointF(2, 2), Qt::OddEvenFill));     // the corner is rounded off
        QVERIFY(outline.containsPoint(QPointF(7.5, 1.5), Qt::OddEvenFill));  // curves begin r/2 before it
        // No smoothed point lies outside the box, allowing 1e-9 for rounding.
        for (const QPointF& p : outline)
            QVERIFY(p.x() > 1 - 1e-9 && p.x() < 179 + 1e-9 && p.y() > 1 - 1e-9 && p.y() < 43 + 1e-9);

        test::TempDir dir;
        struct Case { int width, target, expected; };
        // Each case is source width, target and expected width. All of them fit a step of
        // width/target rounded down (at least 1) and an output of ceil(width/step): 100/40 gives
        // step 2 and 50, 128/40 gives step 3 and 43, and 60 under a target of 64 stays 60.
        for (const Case c : {Case{100, 40, 50}, Case{180, 40, 45}, Case{60, 64, 60}, Case{20, 64, 20}, Case{128, 40, 43}}) {
            QImage img(c.width, 10, QImage::Format_ARGB32);
            for (int x = 0; x < c.width; ++x)
                for (int y = 0; y < 10; ++y) img.setPixel(x, y, qRgba(x, y, 0, 255));
            const QString path = QString::fromStdString((dir.path() / "logo.png").string());
            QVERIFY(img.save(path));
            const auto out = load_scaled_photo(path, c.target);
            QVERIFY(out.has_value());
            QCOMPARE(out->width(), c.expected);
            // Recovers the step from the widths, for example (128 + 43 - 1) / 43 = 3.
            const int factor = (c.width + c.expected - 1) / c.expected;
            QCOMPARE(qRed(out->pixel(out->width() - 1, 0)), (out->width() - 1) * factor);  // pixels skipped, not blended
        }
        // A missing file yields no image rather than an exception.
        QVERIFY(!load_scaled_photo("/nonexistent/logo.png", 40).has_value());
    }

    void rounded_button_schemes_hover_and_disabled() {
        QWidget parent;
        int runs = 0;
        RoundedButton b(&parent, "Go", [&] { ++runs; });
        QCOMPARE(b.drawn_fill(), PRIMARY);
        // Entering switches to the hover fill and leaving brings back the primary fill.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&b, &enter);
        QCOMPARE(b.drawn_fill(), PRIMARY_H);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&b, &leave);
        QCOMPARE(b.drawn_fill(), PRIMARY);
        press(&b);
        QCOMPARE(runs, 1);  // on the press, not the release

        b.set_enabled(false);
        // Disabled: the low card fill whatever the hover state, and the arrow cursor instead of
        // the hand.
        QCOMPARE(b.drawn_fill(), CARD_LOW);
        QCOMPARE(b.text_colour(), ON_PRIMARY);
        QCOMPARE(b.cursor().shape(), Qt::ArrowCursor);
        QApplication::sendEvent(&b, &enter);
        QCOMPARE(b.drawn_fill(), CARD_LOW);
        press(&b);
        QCOMPARE(runs, 1);
        // Changing the text while disabled does not bring back the enabled fill.
        b.set_text("Again");
        QCOMPARE(b.drawn_fill(), CARD_LOW);
        b.set_enabled(true);
        QCOMPARE(b.drawn_fill(), PRIMARY);
        QCOMPARE(b.cursor().shape(), Qt::PointingHandCursor);
        b.set_primary(false);
        QCOMPARE(b.drawn_fill(), FIELD);
        QCOMPARE(b.text_colour(), TEXT);

        RoundedButton::Style custom;
        custom.fill = QColor("#ffffff");
        custom.fg = QColor("#1a1a1a");
        custom.hover = QColor("#eeeeee");
        RoundedButton g(&parent, "G", {}, custom);
        g.set_primary(false);  // a custom scheme keeps its colours
        QCOMPARE(g.drawn_fill(), QColor("#ffffff"));
        QApplication::sendEvent(&g, &enter);
        QCOMPARE(g.drawn_fill(), QColor("#eeeeee"));
        press(&g);  // no command: nothing happens
        // The shape is drawn at its own size inside a stretched canvas.
        g.resize(400, 44);
        // g is still hovered from the enter event above, so the shape shows the hover colour.
        const QImage img = g.grab().toImage();
        QCOMPARE(QColor(img.pixel(20, 22)).name(), QString("#eeeeee"));  // beside the text
        // Outside the shape the widget's window colour shows, not the button's fill.
        QCOMPARE(QColor(img.pixel(300, 22)), g.palette().color(QPalette::Window));
    }

    void drop_zone_names_drops_and_clicks() {
        // Up to 45 characters are shown whole; 46 become 43 characters plus an ellipsis, 44 in
        // all.
        QCOMPARE(DropZone::shown_name(QString(45, 'a')), QString(45, 'a'));
        QCOMPARE(DropZone::shown_name(QString(46, 'a')), QString(43, 'a') + QString::fromUtf8("…"));
        // Counted in characters, not UTF-8 bytes: 46 two-byte characters still give 44.
        QCOMPARE(DropZone::shown_name(QString::fromUtf8("ç").repeated(46)).size(), 44);

        test::TempDir dir;
        fs::create_directories(dir.path() / "folder");
        test::write_file(dir.path() / "with blanks.txt", "x");
        RecordingDialogs dialogs;
        QStringList chosen;
        QWidget parent;
        DropZone zone(&parent, dialogs, [&](const QString& p) { chosen << p; });
        // Each drop first sends an enter event, which must set hovered, and then the drop, which
        // must clear it.
        auto drop = [&](const std::vector<fs::path>& paths) {
            QMimeData mime;
            QList<QUrl> urls;
            for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
            QApplication::sendEvent(&zone, &enter);
            QVERIFY(zone.hovered());
            QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
            QApplication::sendEvent(&zone, &ev);
            QVERIFY(!zone.hovered());
        };
        // A folder alone is ignored: the callback never runs and nothing is selected.
        drop({dir.path() / "folder"});
        QVERIFY(chosen.isEmpty());
        QVERIFY(zone.selected().isEmpty());
        // With a folder and a file, only the file is taken, and its name with blanks arrives as a
        // plain path, not a URL-encoded one.
        drop({dir.path() / "folder", dir.path() / "with blanks.txt"});
        QCOMPARE(chosen, QStringList{QString::fromStdString((dir.path() / "with blanks.txt").string())});
        QCOMPARE(zone.selected(), chosen.front());

        dialogs.file_to_open = "/tmp/picked.bin";
        // A click opens the file dialog, and its answer becomes the choice.
        press(&zone);
        QCOMPARE(chosen.back(), QString("/tmp/picked.bin"));
        dialogs.file_to_open.clear();
        press(&zone);  // cancelled: nothing changes
        QCOMPARE(chosen.size(), 2);
    }

    void ui_queue_runs_in_order_and_survives_torn_down_screens() {
        App& app = open();
        QVERIFY(app._login_shown);  // no saved sign-in: the sign-in screen first
        app._continue_offline();
        app.ui_queue.put(ui::RecvLog{"first"});
        app.ui_queue.put(ui::RecvLog{"second"});
        // Sizes beyond 32 bits: 1 << 32 done out of 3 << 32 is one third, shown as 33 in the
        // status.
        app.ui_queue.put(ui::RecvProgressMax{3ll << 32});
        app.ui_queue.put(ui::RecvProgress{1ll << 32, 3ll << 32, core::now_seconds(), "big.bin", 0});
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("second"), 2000);
        const QString log = log_text(app.recv_log);
        QVERIFY(log.indexOf("first") < log.indexOf("second"));
        // Every log line starts with an [hh:mm:ss] stamp.
        QVERIFY(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] first$)", QRegularExpression::MultilineOption).match(log).hasMatch());
        QTRY_COMPARE_WITH_TIMEOUT(app.recv_status->text(), QString::fromUtf8("Aliniyor: big.bin  ·  %33"), 2000);
        QCOMPARE(app.recv_progress->bytes(), 1ll << 32);

        // The main screen goes; items for it are dropped, the ones after them still handled.
        app._build_login();
        // Runs the deferred deletes, so the old main screen's widgets are really gone and the
        // guarded pointers read null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!app.recv_log && !app.send_status);
        // Items aimed at the deleted screen must be skipped without a crash; the sign-in result
        // queued after them shows the queue kept running.
        app.ui_queue.put(ui::RecvLog{"gone"});
        app.ui_queue.put(ui::SendProgress{5, 10, core::now_seconds(), 0});
        app.ui_queue.put(ui::SendEnable{});
        app.ui_queue.put(ui::Heartbeat{true});
        app.ui_queue.put(ui::LoginResult{json{{"success", false}, {"message", "Hesap kilitli"}}});
        QTRY_COMPARE_WITH_TIMEOUT(app.login_err->text(), QString("Hesap kilitli"), 2000);
    }

    void email_sign_in_heartbeat_and_sign_out() {
        test::FakeService svc;
        svc.set(LOGIN, {200, json{{"success", true}, {"token", "tok-1"},
                                        {"user", {{"id", 7}, {"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", nullptr}}}}
                                       .dump()});
        svc.set(HEARTBEAT, {200, "{}"});
        Settings s;
        s.service_base = svc.base();
        App& app = open(s);
        // An e-mail of blanks only counts as missing: the error shows and no request is made.
        app.login_email_var->setText("   ");
        app.login_pass_var->setText("pw");
        press(app.login_btn);
        QCOMPARE(app.login_err->text(), QString("Email and password required."));
        QCOMPARE(svc.count(LOGIN), 0u);

        // The e-mail is trimmed before sending, while the password is sent exactly as typed.
        app.login_email_var->setText("  ada@example.com ");
        app.login_pass_var->setText(" pw ");
        // Return in the password field signs in just as the button does.
        QTest::keyClick(app.login_pass_var, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!app._login_shown, 5000);
        const json body = json::parse(svc.seen(LOGIN).at(0).body);
        QCOMPARE(body.at("email").get<std::string>(), std::string("ada@example.com"));
        QCOMPARE(body.at("password").get<std::string>(), std::string(" pw "));  // sent as typed
        // The token is stored in the sign-in record under this test's config folder.
        QCOMPARE(core::load_auth()->at("token").get<std::string>(), std::string("tok-1"));
        // With last_name null, the account label shows the first name only.
        QCOMPARE(window_->findChild<QLabel*>("account_name")->text(), QString("Ada"));
        QTRY_COMPARE_WITH_TIMEOUT(app.online_var->text(), QString::fromUtf8("🟢 Online"), 5000);
        QCOMPARE(app.online_dot->property("fill").toString(), GOOD.name());
        const json beat = json::parse(svc.seen(HEARTBEAT).at(0).body);
        std::vector<std::string> keys;
        for (auto& [k, v] : beat.items()) keys.push_back(k);
        // The heartbeat body must carry exactly these keys, in this order.
        QCOMPARE(keys, (std::vector<std::string>{"device_id", "user_id", "email", "platform", "app_version", "device_name"}));
        // The heartbeat is sent with the sign-in token as a Bearer authorization.
        QCOMPARE(svc.seen(HEARTBEAT).at(0).authorization.value_or(""), std::string("Bearer tok-1"));

        // Sign-out: record deleted, heartbeat stopped, an empty e-mail entry on the sign-in screen.
        RoundedButton* out = nullptr;
        // The sign-out button is found by its text.
        for (auto* b : window_->findChildren<RoundedButton*>())
            if (b->text() == "Cikis") out = b;
        QVERIFY(out);
        press(out);
        QVERIFY(app._login_shown);
        QVERIFY(!core::load_auth());
        // A set _hb_stop means the heartbeat has been told to stop.
        QVERIFY(app._hb_stop);
        QCOMPARE(app.login_email_var->text(), QString());

        // A 401 answer with a message: the window must stay on the sign-in screen and show an
        // error.
        svc.set(LOGIN, {401, json{{"message", "Wrong password"}}.dump()});
        app.login_email_var->setText("ada@example.com");
        app.login_pass_var->setText("bad");
        press(app.login_btn);
        // Waits until the in-progress text is replaced by the outcome.
        QTRY_VERIFY_WITH_TIMEOUT(app.login_err->text() != QString::fromUtf8("Signing in…"), 5000);
        QVERIFY(app._login_shown);
        QVERIFY(!app.login_err->text().isEmpty());
    }

    void display_names() {
        struct Case { json user; QString shown; };
        // First name, then last name, then e-mail; a user with no name or e-mail field gets a
        // fixed fallback word, while an empty e-mail alone gives an empty name.
        for (const Case& c : {Case{{{"first_name", "Ada"}}, "Ada"},
                              Case{{{"first_name", nullptr}, {"last_name", "Lovelace"}}, "Lovelace"},
                              Case{{{"id", 1}}, "Hesap"},
                              Case{{{"email", ""}}, ""},
                              Case{{{"first_name", ""}, {"email", "a@b.c"}}, "a@b.c"}})
            QCOMPARE(App::display_name(c.user), c.shown);
    }

    void browser_sign_in_and_its_time_out() {
        Settings s;
        // No service answers at this base; the hour-long interval keeps heartbeats out of the
        // test, and the 2.5 s time-out is what the second half waits for.
        s.service_base = test::dead_base();
        s.heartbeat_interval = std::chrono::hours(1);
        s.google_timeout = std::chrono::milliseconds(2500);
        App& app = open(s);
        app._google_login();
        // The sign-in address goes to open_url, where it is recorded, with the local callback port
        // in qp_port.
        QCOMPARE(dialogs_->urls.size(), 1);
        const QUrl login(dialogs_->urls.front());
        QVERIFY(dialogs_->urls.front().startsWith(QString::fromStdString(core::LOGIN_URL) + "?app=quillpath&qp_port="));
        const int port = QUrlQuery(login).queryItemValue("qp_port").toInt();
        // Paths other than /cb, and /cb without a token, get 204 and leave the sign-in still
        // waiting.
        QCOMPARE(test::http_get(port, "/other?token=x").status, 204);
        QCOMPARE(test::http_get(port, "/cb?name=x").status, 204);
        // The name is split at its first blank: the first word becomes the first name and the rest
        // the last name.
        const auto ok = test::http_get(port, "/cb?token=T1&user_id=9&name=Ada+King+Lovelace&email=ada%40example.com");
        QCOMPARE(ok.status, 200);
        QVERIFY(ok.body.find("Giris basarili") != std::string::npos);
        QTRY_VERIFY_WITH_TIMEOUT(!app._login_shown, 5000);
        const json saved = *core::load_auth();
        QCOMPARE(saved.at("token").get<std::string>(), std::string("T1"));
        QCOMPARE(saved.at("user").at("first_name").get<std::string>(), std::string("Ada"));
        QCOMPARE(saved.at("user").at("last_name").get<std::string>(), std::string("King Lovelace"));
        QTest::qWait(3000);  // the time-out of a finished sign-in does nothing
        QVERIFY(!app._login_shown);

        app._logout();
        // This time no callback arrives, so after the 2.5 s time-out an error shows on the sign-in
        // screen.
        app._google_login();
        const int port2 = QUrlQuery(QUrl(dialogs_->urls.back())).queryItemValue("qp_port").toInt();
        QTRY_VERIFY_WITH_TIMEOUT(app.login_err->text().startsWith("Google girisi algilanmadi"), 8000);
        // Status 0 means the connection failed: the callback server has closed after the time-out.
        QCOMPARE(test::http_get(port2, "/cb?token=late").status, 0);  // nobody listens any more
    }

    void share_text_copy_and_mail() {
        fs::path folder;
        App& app = open_offline_receiver(folder, "9876");
        app.port_var->setText("51888");
        const std::string local = app.local_ip_var->text().toStdString();
        // Before any public address is known, the share text lists only the local address.
        QCOMPARE(QString::fromStdString(app._conn_text()),
                 QString::fromStdString("🔴 Murrowick Quillpath\nSana dosya gondermek istiyorum. Programin *Gonder* sekmesine bunlari gir:\n\n"
                                        "📡 IP: " + local + "\n🔌 Port: 51888\n🔑 PIN: 9876\n\nProgram yok mu? " +
                                        settings::SHORT_SITE + "/app'ten indir."));
        // Once a public address arrives, it becomes the main IP, and the local one moves to a line
        // of its own for the same network.
        app.ui_queue.put(ui::PublicIp{"203.0.113.5"});
        QTRY_COMPARE_WITH_TIMEOUT(app.public_ip_var->text(), QString("203.0.113.5"), 2000);
        const std::string text = app._conn_text();
        QVERIFY(text.find("📡 IP: 203.0.113.5\n") != std::string::npos);
        QVERIFY(text.find("🏠 (Ayni agdaysak IP: " + local + ")\n") != std::string::npos);
        // The pasted share text fills the send page with the main address.
        app.paste_box->setPlainText(QString::fromStdString(text));
        // Parsing the whole share text fills IP, port and PIN, taking the public address rather
        // than the local one.
        app._parse_pasted_box(true);
        QCOMPARE(app.send_ip_var->text(), QString("203.0.113.5"));
        QCOMPARE(app.send_port_var->text(), QString("51888"));
        QCOMPARE(app.send_pin_var->text(), QString("9876"));
        QCOMPARE(app.paste_hint->text(), QString::fromUtf8("✓ Dolduruldu — IP 203.0.113.5 : 51888  ·  PIN 9876"));

        app._copy_conn_info();
        // The clipboard receives exactly the share text built above.
        QCOMPARE(QApplication::clipboard()->text().toStdString(), text);
        QVERIFY(app.copy_hint->text().contains("Dinlemeyi Baslat"));  // not listening: the warning stays

        app._share_email();
        const QString mail = dialogs_->urls.back();
        // Subject and body are percent-encoded UTF-8, the emoji included.
        QVERIFY(mail.startsWith("mailto:?subject=Murrowick%20Quillpath%20baglanti%20bilgisi&body=%F0%9F%94%B4%20Murrowick%20Quillpath%0ASana"));
        QVERIFY(mail.contains("%F0%9F%93%A1%20IP%3A%20203.0.113.5%0A"));
    }

    void paste_parsing_and_send_input_errors() {
        App& app = open();
        app._continue_offline();
        // A pasted IP alone fills only the IP; the missing port and PIN show as ? in the hint.
        app.paste_box->setPlainText("IP: 10.1.2.3");
        app._parse_pasted_box(true);
        QCOMPARE(app.send_ip_var->text(), QString("10.1.2.3"));
        QCOMPARE(app.send_pin_var->text(), QString());
        QCOMPARE(app.paste_hint->text(), QString::fromUtf8("✓ Dolduruldu — IP 10.1.2.3 : ?  ·  PIN ?"));
        app.paste_box->setPlainText("nothing useful");
        QTest::keyClick(app.paste_box, Qt::Key_A);  // typing: the hint stays
        QVERIFY(app.paste_hint->text().startsWith(QString::fromUtf8("✓ Dolduruldu")));
        QApplication::clipboard()->setText("nothing useful");
        app._paste_from_clipboard();
        // Text with no usable fields replaces the success hint with the not-found message.
        QCOMPARE(app.paste_hint->text(), QString("Gecerli bilgi bulunamadi. Alicidan gelen mesajin tamamini kopyala."));

        app.send_ip_var->clear();
        // The checks come in order: no file, then no IP, then a port that is not a number.
        press(app.send_btn);
        QCOMPARE(dialogs_->errors.back(), QString("Once bir dosya sec/surukle."));
        const fs::path file = tmp_->path() / "a.txt";
        test::write_file(file, "abc");
        app.dropzone->set_file(QString::fromStdString(file.string()));
        app._set_send_file(QString::fromStdString(file.string()));
        press(app.send_btn);
        QCOMPARE(dialogs_->errors.back(), QString("Alici IP gir (ya da bilgileri yapistir)."));
        app.send_ip_var->setText("127.0.0.1");
        app.send_port_var->setText("51a");
        press(app.send_btn);
        QCOMPARE(dialogs_->errors.back(), QString("Port bir sayi olmali."));
        // Input errors leave the button enabled, and each press raises exactly one error.
        QVERIFY(app.send_btn->is_enabled());
        QCOMPARE(dialogs_->errors.size(), 3);

        // Nobody listens: the refused texts, and the button comes back.
        app.send_port_var->setText(QString::number(free_port()));
        // Nobody listens on the port: the button is disabled while connecting and comes back once
        // the connection is refused.
        press(app.send_btn);
        QVERIFY(!app.send_btn->is_enabled());
        QTRY_VERIFY_WITH_TIMEOUT(app.send_btn->is_enabled(), 10000);
        QCOMPARE(app.send_status->text(), QString::fromUtf8("Baglanti reddedildi — alici dinlemede mi?"));
        QVERIFY(log_text(app.send_log).contains(QString::fromUtf8("❌ Baglanti reddedildi. ALICI")));
    }

    void listen_errors_and_toggle() {
        fs::path folder;
        App& app = open_offline_receiver(folder);
        const QString good_port = app.port_var->text();
        // A folder that does not exist is refused before the port is looked at.
        app.recv_folder_var->setText(QString::fromStdString((folder / "missing").string()));
        press(app.listen_btn);
        QCOMPARE(dialogs_->errors.back(), QString("Gecerli bir hedef klasor sec."));
        QVERIFY(app.free_lbl->text().startsWith(QString::fromUtf8("💾  Bos alan: ")));  // the parent's volume
        QVERIFY(!app.free_lbl->text().contains("bulunamadi"));
        app.recv_folder_var->setText(QString::fromStdString(folder.string()));
        app.port_var->setText("port");
        press(app.listen_btn);
        QCOMPARE(dialogs_->errors.back(), QString("Port bir sayi olmali."));
        // A port already bound elsewhere makes listening fail, with the system's reason after the
        // fixed first line.
        auto busy = net::Listener::open("0.0.0.0", 0, 1);
        app.port_var->setText(QString::number(busy.port()));
        press(app.listen_btn);
        QVERIFY(dialogs_->errors.back().startsWith("Dinleme baslatilamadi:\n"));
        QVERIFY(!app.listening);

        // The PIN rule of every receiver of this product, with its words.
        app.port_var->setText(good_port);
        // Each of these breaks the rule: one digit, a letter, a blank, twenty digits, a letter
        // inside, a trailing blank, and empty.
        for (const QString& pin : {QString("1"), QString("a"), QString(" "), QString("12345678901234567890"),
                                   QString("12a4"), QString("4321 "), QString()}) {
            app.pin_var->setText(pin);
            dialogs_->errors.clear();
            press(app.listen_btn);
            // Exactly one error per press, and the receiver must not be listening.
            QCOMPARE(dialogs_->errors, QStringList{"PIN must be 3-8 digits"});
            QVERIFY2(!app.listening, qPrintable(pin));
        }
        app.pin_var->setText("4321");

        press(app.listen_btn);
        QVERIFY(app.listening);
        QCOMPARE(app.listen_btn->text(), QString::fromUtf8("■   Durdur"));
        QCOMPARE(app.recv_status->text(), QString::fromUtf8("Dinleniyor… (port ") + good_port + ")");
        app._copy_conn_info();
        QCOMPARE(app.copy_hint->text(), QString::fromUtf8("✓ Kopyalandi — WhatsApp/mesaj olarak yapistirabilirsin."));
        // A second press on the same button stops the listener.
        press(app.listen_btn);
        QVERIFY(!app.listening);
        QCOMPARE(app.recv_status->text(), QString("Durduruldu."));
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("Dinleme durduruldu."), 2000);
        QVERIFY(log_text(app.recv_log).contains("Dinleme basladi.  IP "));

        // Leaving the main screen keeps the listener; the rebuilt page shows it running.
        press(app.listen_btn);
        QVERIFY(app.listening);
        // Rebuilding the sign-in screen and then the main screen keeps the listener and the form's
        // values.
        app._build_login();
        app._continue_offline();
        QVERIFY(app.listening);
        QCOMPARE(app.listen_btn->text(), QString::fromUtf8("■   Durdur"));
        QCOMPARE(app.port_var->text(), good_port);
        QCOMPARE(app.recv_folder_var->text(), QString::fromStdString(folder.string()));

        // Closing the window stops the listener: its port is free again.
        window_->close();
        QVERIFY(!app.listening);
        // Binding the same port again shows that the listener's socket is closed.
        auto again = net::Listener::open("0.0.0.0", good_port.toInt(), 1);
        QVERIFY(again.is_open());
    }

    void single_file_peer_to_classic_receiver_resumes() {
        fs::path folder;
        App& app = open_offline_receiver(folder);
        const QString port = app.port_var->text();
        press(app.listen_btn);
        QVERIFY(app.listening);
        const fs::path src = tmp_->path() / "clip.bin";
        // 3,000,000 random bytes from seed 7.
        const std::string bytes = test::random_bytes(3'000'000, 7);
        test::write_file(src, bytes);
        // The peer is this same test binary started in --single-peer mode, which main hands to
        // single_peer.
        const QString self = QCoreApplication::applicationFilePath();
        auto peer = [&](const QString& pin, long long stop) {
            Process p(self, {"--single-peer", "127.0.0.1", port, pin, QString::fromStdString(src.string()), QString::number(stop)});
            QElapsedTimer t;
            t.start();
            while (p.p.state() != QProcess::NotRunning && t.elapsed() < 60000) QTest::qWait(20);  // the window answers meanwhile
            // Only the first output line, the receiver's answer, is returned.
            return p.finish().split('\n').first();
        };

        // A wrong PIN is refused before any question is asked.
        QCOMPARE(peer("0000", -1), QString(R"({"type":"response","accept":false,"reason":"Yanlis PIN"})"));
        QVERIFY(dialogs_->questions.isEmpty());

        // Interrupted after 1 MB: the part file keeps what arrived.
        QVERIFY(peer("4321", 1'000'000).contains(R"("accept":true,"have":0)"));
        QCOMPARE(dialogs_->questions.size(), 1);
        // 3,000,000 bytes are shown as 2.9 MB, since 3,000,000 / 1024 / 1024 is about 2.86.
        QVERIFY(dialogs_->questions.front().contains(QString::fromUtf8("Dosya: clip.bin\nBoyut: 2.9 MB")));
        // The part file is named by the transfer id inside the receive folder.
        const fs::path part = core::part_path(folder, core::transfer_id("clip.bin", 3'000'000));
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("Aktarim yarida kesildi"), 10000);
        QCOMPARE(fs::file_size(part), 1'000'000u);

        // Offered again: resumed without a question, byte-identical.
        QVERIFY(peer("4321", -1).contains(R"("have":1000000)"));
        QCOMPARE(dialogs_->questions.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(folder / "clip.bin"), 10000);
        QCOMPARE(test::read_file(folder / "clip.bin"), bytes);
        QVERIFY(!fs::exists(part));
        // The 1,000,000 bytes already held are shown as 976.6 KB (1,000,000 / 1024).
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("KALDIGI YERDEN devam (976.6 KB / 2.9 MB)"), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(app.recv_status->text(), QString::fromUtf8("✅ Alindi: clip.bin"), 3000);

        // Declined, then the same name again: never over the first.
        dialogs_->answers = {false};
        // Declined first; the next offer, with the queue now empty and so answered Yes, starts at
        // 0 and lands as clip (1).bin beside the finished file.
        QVERIFY(peer("4321", -1).contains("Alici reddetti"));
        QVERIFY(peer("4321", -1).contains(R"("have":0)"));
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(folder / "clip (1).bin"), 10000);
        QCOMPARE(test::read_file(folder / "clip.bin"), bytes);

        // The main program's sender speaks the batch form: refused with words, nothing stored.
        Process send(VANTELO_BIN, {"send", QString::fromStdString(src.string()), "127.0.0.1:" + port, "--pin", "4321", "--allow-plain"});
        QElapsedTimer t;
        t.start();
        while (send.p.state() != QProcess::NotRunning && t.elapsed() < 60000) QTest::qWait(20);
        // It must exit with failure, and its error output must contain BATCH_REFUSED.
        QVERIFY(send.p.exitCode() != 0);
        QVERIFY2(QString::fromUtf8(send.p.readAllStandardError()).contains(BATCH_REFUSED),
                 qPrintable(QString::fromUtf8(send.p.readAllStandardError())));
        // Only clip.bin and clip (1).bin remain in the folder.
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }

    // A resume skips the question only for the name and size that were accepted: an offer naming the
    // partial's transfer id with another name or size is asked about, and declining writes nothing.
    void resume_needs_the_accepted_name_and_size() {
        fs::path folder;
        App& app = open_offline_receiver(folder);
        const int port = app.port_var->text().toInt();
        press(app.listen_btn);
        QVERIFY(app.listening);
        const std::string data = test::random_bytes(1000, 12);
        const std::string tid = core::transfer_id("photo.jpg", 1000);  // every offer below names it
        auto offer = [&](const std::string& name, std::int64_t size) {
            return json{{"type", "offer"}, {"name", name}, {"size", size}, {"pin", "4321"}, {"tid", tid}};
        };
        {
            test::RawPeer peer(port);
            peer.send(offer("photo.jpg", 1000));
            QTRY_COMPARE_WITH_TIMEOUT(dialogs_->questions.size(), 1, 5000);
            QCOMPARE(peer.recv().value("have", -1), 0);
            // 400 of the 1000 bytes, after which the peer is destroyed at the end of the block,
            // and the receiver logs an interrupted transfer.
            peer.send_raw(data.substr(0, 400));
        }
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("Aktarim yarida kesildi"), 10000);
        // Here the partial's name comes from the name and size, not from the tid.
        const std::string part = core::single_part_path(folder, "photo.jpg", 1000).filename().string();
        const std::map<std::string, std::string> held = {{part, data.substr(0, 400)}};
        // The folder holds nothing but that partial with its 400 bytes.
        QVERIFY(test::tree(folder) == held);

        struct Case {
            const char* what;
            std::string name;
            std::int64_t size;
        } others[] = {{"other name", "run-me.sh", 1000}, {"other size", "photo.jpg", 200000}, {"both", "run-me.sh", 200000}};
        for (const auto& c : others) {
            const auto asked = dialogs_->questions.size();
            // Each mismatched offer is declined when asked.
            dialogs_->answers = {false};
            test::RawPeer peer(port);
            peer.send(offer(c.name, c.size));
            QTRY_COMPARE_WITH_TIMEOUT(dialogs_->questions.size(), asked + 1, 5000);
            QCOMPARE(peer.recv().value("reason", ""), std::string("Alici reddetti"));
            QVERIFY2(dialogs_->questions.back().contains(QString::fromStdString("Dosya: " + c.name + "\nBoyut: " +
                                                                                core::human(static_cast<double>(c.size)))),
                     c.what);
            // Declining leaves the partial exactly as it was.
            QVERIFY2(test::tree(folder) == held, c.what);
        }

        // The accepted name and size resume without a question, whatever id they come with.
        const auto asked = dialogs_->questions.size();
        test::RawPeer peer(port);
        json again = offer("photo.jpg", 1000);
        // An id that matches nothing: the partial is found by name and size alone.
        again["tid"] = "0123456789abcdef";
        peer.send(again);
        // have is 400, so the remaining bytes 400 to 999 complete the file.
        QCOMPARE(peer.recv().value("have", -1), 400);
        peer.send_raw(data.substr(400));
        QCOMPARE(peer.recv().value("ok", false), true);
        QCOMPARE(dialogs_->questions.size(), asked);
        QCOMPARE(test::read_file(folder / "photo.jpg"), data);
        QVERIFY(!fs::exists(folder / part));
    }

    // A stranger's name cannot forge the accept box: one line, with the characters that reorder or
    // hide text shown as escapes; and it is stored with its control characters replaced.
    void accept_box_shows_names_on_one_line() {
        fs::path folder;
        App& app = open_offline_receiver(folder);
        const int port = app.port_var->text().toInt();
        press(app.listen_btn);
        QVERIFY(app.listening);
        struct Case {
            const char* what;
            std::string name, shown, stored;
        } cases[] = {
            {"lines that forge the box", "a\nBoyut: 1 B\nBos alan: 1 TB\r\n\n\nb.txt", "a_Boyut_ 1 B_Bos alan_ 1 TB____b.txt",
             "a_Boyut_ 1 B_Bos alan_ 1 TB____b.txt"},
            {"an extension reversed", "invoice\u202efdp.exe", "invoice\\u202efdp.exe", "invoice\u202efdp.exe"},
            {"zero-width and separators", "Off\u200bice\u2029\u2067x.txt", "Off\\u200bice\\u2029\\u2067x.txt",
             "Off\u200bice\u2029\u2067x.txt"},
        };
        for (const auto& c : cases) {
            const auto asked = dialogs_->questions.size();
            test::RawPeer peer(port);
            // No tid here; the size is 2, and the two bytes "ok" follow the acceptance.
            peer.send({{"type", "offer"}, {"name", c.name}, {"size", 2}, {"pin", "4321"}});
            QTRY_COMPARE_WITH_TIMEOUT(dialogs_->questions.size(), asked + 1, 5000);
            QCOMPARE(peer.recv().value("accept", false), true);
            peer.send_raw("ok");
            QCOMPARE(peer.recv().value("ok", false), true);
            const QStringList lines = dialogs_->questions.back().split('\n');
            QCOMPARE(lines.size(), 7);
            QCOMPARE(lines[2], QString::fromStdString("Dosya: " + c.shown));
            QCOMPARE(lines[3], QString("Boyut: 2 B"));
            QVERIFY2(lines[4].startsWith("Bos alan: "), c.what);
            // The bytes land under the stored form of the name.
            QTRY_COMPARE_WITH_TIMEOUT(test::read_file(folder / c.stored), std::string("ok"), 5000);
        }
    }

    void sender_leaving_closes_the_question() {
        fs::path folder;
        // Called only for its data folder and receive folder; the App below has real dialogs, so a
        // real message box opens.
        open_offline_receiver(folder);
        QWidget rwindow;
        Dialogs real;
        App app(&rwindow, real);
        app._continue_offline();
        app.recv_folder_var->setText(QString::fromStdString(folder.string()));
        const int port = free_port();
        app.port_var->setText(QString::number(port));
        app.pin_var->setText("1111");
        press(app.listen_btn);
        QVERIFY(app.listening);
        const json offer{{"type", "offer"}, {"name", "a.txt"}, {"size", 3}, {"pin", "1111"}};
        // The question runs its own event loop, so the test acts from a timer inside it.
        QStringList seen;
        std::unique_ptr<test::RawPeer> peer;
        bool answer_no = false;
        QTimer poll;
        // Acts once per box: the key joins the box's text and address, so an open box is not
        // handled twice.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || (!seen.isEmpty() && seen.back() == box->text() + QString::number(quintptr(box)))) return;
            seen << box->text() + QString::number(quintptr(box));
            if (answer_no)
                box->button(QMessageBox::No)->click();
            else
                peer.reset();  // the sender gives up while the question is open
        });
        poll.start(50);
        peer = std::make_unique<test::RawPeer>(port);
        peer->send(offer);
        // The receiver logs that the sender gave up and closes the box by itself.
        QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains("gonderen vazgecti"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 3000);
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen.front().contains("Dosya: a.txt\nBoyut: 3 B"));
        // No prompt is left waiting.
        QCOMPARE(app.prompts_waiting(), 0u);

        // The file is free again: the next offer gets its own question, not "Busy".
        answer_no = true;
        test::RawPeer again(port);
        again.send(offer);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 5000);
        QCOMPARE(again.recv().value("reason", ""), std::string("Alici reddetti"));
        // The second offer was declined, so nothing was written to the folder.
        QVERIFY(fs::is_empty(folder));
    }

    // A pipe, a hard link or a local socket at the part file's name is refused with its reason, at
    // once and again on the next offer (a pipe used to block the receive for ever, and every later
    // offer of the file was "Busy"); the linked file keeps its bytes.
    void things_at_the_part_name_are_refused_and_the_file_stays_free() {
        fs::path folder;
        App& app = open_offline_receiver(folder);
        const int port = app.port_var->text().toInt();
        press(app.listen_btn);
        QVERIFY(app.listening);
        const fs::path victim = tmp_->path() / "victim";
        test::write_file(victim, "precious");
        const std::string tid = core::transfer_id("a.txt", 10);
        const fs::path part = core::part_path(folder, tid);
        const json offer{{"type", "offer"}, {"name", "a.txt"}, {"size", 10}, {"pin", "4321"}, {"tid", tid}};
        const struct {
            const char* kind;
            const char* refusal;
        } kinds[] = {{"pipe", "Refused a pipe"}, {"hard link", "Refused a file with other hard links"},
                     {"socket", "Refused a special file"}};
        for (const auto& k : kinds) {
            const test::Planted planted(k.kind, part, victim);
            // Two offers per kind: the refusal must come again on the second, not a busy answer
            // left over from the first.
            for (int attempt = 0; attempt < 2; ++attempt) {
                test::RawPeer peer(port);
                peer.send(offer);
                const json answer = peer.recv();
                // The reason must begin with the refusal text of this kind.
                QVERIFY2(answer.value("accept", true) == false && answer.value("reason", "").find(k.refusal) == 0,
                         answer.dump().c_str());
            }
            QTRY_VERIFY_WITH_TIMEOUT(log_text(app.recv_log).contains(k.refusal), 5000);
        }
        // No question was ever asked, and the file behind the link keeps its bytes.
        QVERIFY(dialogs_->questions.isEmpty());
        QCOMPARE(test::read_file(victim), std::string("precious"));
    }

    void classic_sender_to_vantelo_receive_resumes_after_kill() {
        App& app = open();
        app._continue_offline();
        const fs::path in = tmp_->path() / "received";
        fs::create_directories(in);
        // Large enough that the receiver is still writing when it is killed (the data moves at the
        // kernel's speed even in sanitized builds).
        const fs::path src = tmp_->path() / "movie.bin";
        // 512 MiB (512 << 20 bytes), written in 1 MiB chunks read from /dev/urandom.
        const std::uint64_t size = 512ull << 20;
        {
            std::ifstream random("/dev/urandom", std::ios::binary);
            std::ofstream out(src, std::ios::binary);
            std::vector<char> chunk(1 << 20);
            for (std::uint64_t done = 0; done < size; done += chunk.size()) {
                random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
        }
        const int port = free_port();
        auto receiver = [&] {
            // Both runs use the same folder, port and PIN, so the sender's second press reaches
            // the new receiver.
            return std::make_unique<Process>(VANTELO_BIN, QStringList{"receive", QString::fromStdString(in.string()), "--port",
                                                                      QString::number(port), "--pin", "2468", "--yes",
                                                                      "--no-phone", "--json"});
        };
        auto wait_listening = [&](Process& r) {
            QElapsedTimer t;
            t.start();
            QByteArray out;
            // Reads output until it mentions Listening started, for at most 20 s.
            while (!out.contains("Listening started") && t.elapsed() < 20000) {
                r.p.waitForReadyRead(200);
                out += r.p.readAllStandardOutput();
            }
            QVERIFY(out.contains("Listening started"));
        };
        auto r1 = receiver();
        wait_listening(*r1);
        app.send_ip_var->setText("127.0.0.1");
        app.send_port_var->setText(QString::number(port));
        // Blanks around the PIN must not stop it from matching 2468.
        app.send_pin_var->setText("  2468 ");
        app._set_send_file(QString::fromStdString(src.string()));
        press(app.send_btn);
        // Killed once the first bytes are on its disk: the partial file stays there.
        const fs::path part = core::part_path(in, core::transfer_id("movie.bin", static_cast<std::int64_t>(size)));
        QElapsedTimer t;
        t.start();
        std::error_code ec;
        while (!(fs::file_size(part, ec) > 0 && !ec) && t.elapsed() < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(static_cast<pid_t>(r1->p.processId()), SIGKILL);
        // SIGKILL gives the receiver no chance to finish or remove its partial.
        r1->p.waitForFinished(5000);
        QTRY_VERIFY_WITH_TIMEOUT(app.send_btn->is_enabled(), 20000);
        QVERIFY(log_text(app.send_log).contains("HATA: "));
        // Only the partial exists; the final file has not appeared.
        QVERIFY(!fs::exists(in / "movie.bin"));

        auto r2 = receiver();
        wait_listening(*r2);
        // Same file and fields: the second send resumes from what the first receiver wrote.
        press(app.send_btn);
        QTRY_VERIFY_WITH_TIMEOUT(app.send_status->text() == QString::fromUtf8("Gonderim tamamlandi."), 120000);
        QVERIFY2(log_text(app.send_log).contains("Kaldigi yerden devam: "), qPrintable(log_text(app.send_log)));
        QVERIFY(log_text(app.send_log).contains(QString::fromUtf8("✅ Tamamlandi: movie.bin")));
        // Compared a piece at a time rather than reading 512 MiB into memory.
        QVERIFY(same_bytes(in / "movie.bin", src));
        QTRY_VERIFY_WITH_TIMEOUT(app.send_speed_var->text().startsWith(QString::fromUtf8("⬆   ")), 2000);
    }

    void screenshots_of_a_send_between_two_windows() {
        if (qEnvironmentVariableIsEmpty("CLASSIC_SCREENSHOTS")) QSKIP("screenshots are taken under Xvfb only");
        App& sender = open();
        shot(window_.get(), "classic-sign-in");
        sender._continue_offline();

        // A second window receives, with real dialogs.
        test::TempDir rtmp;
        QWidget rwindow;
        Dialogs real;
        // A second App in the same process, with real dialogs, acts as the receiver.
        App receiver(&rwindow, real);
        rwindow.show();
        receiver._continue_offline();
        const fs::path in = rtmp.path() / "in";
        fs::create_directories(in);
        receiver.recv_folder_var->setText(QString::fromStdString(in.string()));
        receiver.port_var->setText(QString::number(free_port()));
        receiver.pin_var->setText("1357");
        press(receiver.listen_btn);
        QTRY_VERIFY_WITH_TIMEOUT(log_text(receiver.recv_log).contains("Dinleme basladi"), 2000);
        shot(&rwindow, "classic-receive-listening");

        const fs::path src = tmp_->path() / "holiday video.mp4";
        const std::string bytes = test::random_bytes(8u << 20, 5);
        test::write_file(src, bytes);
        sender._show_tab("gonder");
        // The receiver's share text travels through the clipboard into the sender's form; the IP
        // is then overwritten with loopback.
        QApplication::clipboard()->setText(QString::fromStdString(receiver._conn_text()));
        sender._paste_from_clipboard();
        sender.send_ip_var->setText("127.0.0.1");
        sender.dropzone->set_file(QString::fromStdString(src.string()));
        sender._set_send_file(QString::fromStdString(src.string()));
        bool saw_box = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The shot waits until the sender's window shows what it is waiting for (its items reach
            // it through its own queue, pumped inside the question's event loop too).
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Waits until both the box is open and the sender's status shows it is waiting.
            if (!box || saw_box || !sender.send_status->text().startsWith("Karsi tarafin onayi")) return;
            saw_box = true;
            QVERIFY(log_text(sender.send_log).contains("Teklif gonderildi: holiday video.mp4 (8.0 MB)"));
            QVERIFY(box->text().contains(QString::fromUtf8("Dosya: holiday video.mp4")));
            shot(box, "classic-accept-dialog");
            shot(window_.get(), "classic-send-waiting");
            // Yes lets the transfer go on; the test then waits for both windows to report the end.
            box->button(QMessageBox::Yes)->click();
        });
        poll.start(50);
        press(sender.send_btn);
        QTRY_VERIFY_WITH_TIMEOUT(saw_box, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(sender.send_status->text(), QString::fromUtf8("Gonderim tamamlandi."), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.recv_status->text().startsWith(QString::fromUtf8("✅ Alindi")), 3000);
        QCOMPARE(test::read_file(in / "holiday video.mp4"), bytes);
        shot(window_.get(), "classic-send-done");
        shot(&rwindow, "classic-receive-done");
        // None of these shown values may be empty after the transfer.
        for (QLabel* value : {sender.send_status.data(), receiver.free_lbl.data(), receiver.local_ip_var.data(),
                              receiver.public_ip_var.data(), sender.send_speed_var.data()})
            QVERIFY(!value->text().isEmpty());
    }
};

int main(int argc, char** argv) {
    // The peer mode is handled before any QApplication exists, so peer processes start no GUI.
    if (argc > 1 && std::string(argv[1]) == "--single-peer") return single_peer(argc, argv);
    QApplication qt(argc, argv);
    ClassicTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_classic.moc"
