// The sign-in screen, the account bar, the presence heartbeat and sign-out.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "classic/style.h"
#include "classic/widgets.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/sign_in.h"
#include "net/http_server.h"

namespace classic {

namespace {

// Shown in the browser only for the one callback that completes sign-in; every other request gets
// an empty 204.
constexpr const char* SUCCESS_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Murrowick Quillpath</title></head>"
    "<body style=\"background:#0e0e0e;color:#fff;font-family:sans-serif;text-align:center;padding-top:90px\">"
    "<h2 style=\"color:#ff8e83\">Giris basarili &#10003;</h2>"
    "<p>Murrowick Quillpath'e donebilirsiniz. Bu sekmeyi kapatabilirsiniz.</p></body></html>";

// The sign-in badge: a rounded square in the primary colour with the logo on it.
class Badge : public QWidget {
public:
    // Fixed at 64 × 64; the logo is optional, and without it only the coloured shape is painted.
    Badge(QWidget* parent, std::optional<QImage> logo) : QWidget(parent), logo_(std::move(logo)) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The whole widget is filled with the background first, so the corners outside the rounded
        // shape show BG.
        p.fillRect(rect(), BG);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addPolygon(smooth_polygon(_round_pts(2, 2, 62, 62, 18)));
        path.closeSubpath();
        p.fillPath(path, PRIMARY);
        // The logo is centred on (32, 32): a 32 × 32 image lands at (16, 16).
        if (logo_) p.drawImage(QPointF(32 - logo_->width() / 2.0, 32 - logo_->height() / 2.0), *logo_);
    }

private:
    std::optional<QImage> logo_;
};

// The presence dot: a disc from (1, 1) to (9, 9) on a 10 × 10 canvas.
class Dot : public QLabel {
public:
    explicit Dot(QWidget* parent) : QLabel(parent) {
        setFixedSize(10, 10);
        set_colour(FAINT);
    }
    // Stores the colour for paintEvent and also puts its "#rrggbb" name in the dynamic "fill"
    // property, so the current colour can be read off the widget; update() schedules the repaint.
    void set_colour(const QColor& c) {
        colour_ = c;
        setProperty("fill", c.name());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), BG);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(1, 1, 8, 8));
    }

private:
    QColor colour_;
};

// A label that behaves as a link: any mouse press on it runs on_click right away, with no check
// for the release or the button. The text is plain and never an HTML anchor.
QLabel* link_label(QWidget* parent, const QString& text, const QColor& colour, double size, bool bold,
                   std::function<void()> on_click) {
    struct Link : QLabel {
        std::function<void()> click;
        using QLabel::QLabel;
        void mousePressEvent(QMouseEvent*) override {
            // A label made without a callback ignores presses.
            if (click) click();
        }
    };
    auto* l = new Link(text, parent);
    l->click = std::move(on_click);
    l->setFont(ui_font(size, bold));
    set_label_colour(l, colour);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

}  // namespace

// Signed in means only that token_of finds a token in auth; the user part is not needed.
bool App::_signed_in() const { return core::token_of(auth).has_value(); }

void App::_build_login() {
    // The heartbeat loop is told to stop and woken, so it ends at once instead of reporting
    // presence while the sign-in screen is up.
    _hb_stop = true;
    _hb_wake.notify_all();
    _clear_area();
    // _on_login_result and _google_timeout check this flag before they write to login_err.
    _login_shown = true;
    auto* outer = root_area->layout();
    auto* column_host = colored_frame(root_area, BG);
    outer->addWidget(column_host);
    // Stretches above and below the row, and on both sides of the column inside it, keep the
    // column centred both ways.
    auto* centre = new QVBoxLayout(column_host);
    centre->addStretch(1);
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addLayout(column);
    row->addStretch(1);
    centre->addLayout(row);
    centre->addStretch(1);

    column->addWidget(new Badge(column_host, logo_small), 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(lbl(column_host, "Murrowick", TEXT, 24, true), 0, Qt::AlignHCenter);
    column->addSpacing(2);
    column->addWidget(lbl(column_host, "Q U I L L P A T H", FAINT, 9, true), 0, Qt::AlignHCenter);
    column->addSpacing(18);

    auto* card = colored_frame(column_host, CARD);
    card->setObjectName("signin_card");
    card->setStyleSheet(QString("QFrame#signin_card { background: %1; border: 1px solid %2; }").arg(css(CARD), css(BORDER)));
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(31, 27, 31, 27);
    c->setSpacing(0);
    column->addWidget(card, 0, Qt::AlignHCenter);
    c->addWidget(lbl(card, "Welcome Back", TEXT, 17, true));
    c->addSpacing(2);
    c->addWidget(lbl(card, "Sign in to sync your devices, or continue offline.", MUTED, 9));
    c->addSpacing(16);
    // Starts from the primary style and overrides its colours for the white button.
    RoundedButton::Style google = RoundedButton::style(true, 320, 46, false, CARD);
    google.fill = QColor("#ffffff");
    google.fg = QColor("#1a1a1a");
    google.hover = QColor("#eeeeee");
    c->addWidget(new RoundedButton(card, "G     Continue with Google", [this] { _google_login(); }, google));
    c->addSpacing(14);
    auto* sep = new QHBoxLayout();
    // A 1 px frame in the border colour; with stretch 1 on each side of the label, the two lines
    // share the width left over.
    auto line = [&] {
        auto* l = new QFrame(card);
        l->setFixedHeight(1);
        l->setStyleSheet(QString("background: %1; border: none;").arg(css(BORDER)));
        return l;
    };
    sep->addWidget(line(), 1);
    sep->addWidget(lbl(card, "  OR  ", FAINT, 8, true));
    sep->addWidget(line(), 1);
    c->addLayout(sep);
    c->addSpacing(14);

    login_email_var = _icon_input(card, QString::fromUtf8("✉"), false);
    // After a sign-out auth is null, so the field starts empty; it is pre-filled only when the
    // stored user has a string email.
    const core::json user = core::member(auth, "user");
    const core::json email = core::member(user, "email");
    if (email.is_string()) login_email_var->setText(qs(email.get<std::string>()));
    // _icon_input returns the entry inside its bordered row, so the row (its parent) is what goes
    // into the layout.
    c->addWidget(login_email_var->parentWidget());
    c->addSpacing(10);
    login_pass_var = _icon_input(card, QString::fromUtf8("🔒"), true);
    c->addWidget(login_pass_var->parentWidget());
    c->addSpacing(10 + 2);
    c->addWidget(link_label(card, "Forgot password?", MUTED, 9, false, [this] { _open_url(core::FORGOT_URL); }), 0,
                 Qt::AlignRight);
    c->addSpacing(12);
    login_btn = new RoundedButton(card, "SIGN IN", [this] { _do_login(); }, RoundedButton::style(true, 320, 46, false, CARD));
    c->addWidget(login_btn);
    c->addSpacing(10);
    login_err = lbl(card, "", SECONDARY, 9);
    login_err->setWordWrap(true);
    login_err->setFixedWidth(320);
    c->addWidget(login_err);

    column->addSpacing(16);
    auto* footer = new QHBoxLayout();
    footer->setSpacing(0);
    footer->addStretch(1);
    footer->addWidget(lbl(column_host, "Don't have an account? ", MUTED, 10));
    footer->addWidget(link_label(column_host, "Join now", PRIMARY, 10, true, [this] { _open_url(core::REGISTER_URL); }));
    footer->addStretch(1);
    column->addLayout(footer);
    column->addSpacing(10);
    column->addWidget(link_label(column_host, "Continue offline", FAINT, 9, false, [this] { _continue_offline(); }), 0,
                      Qt::AlignHCenter);

    // Enter in either field submits, just like the button.
    QObject::connect(login_email_var, &QLineEdit::returnPressed, this, [this] { _do_login(); });
    QObject::connect(login_pass_var, &QLineEdit::returnPressed, this, [this] { _do_login(); });
    login_email_var->setFocus();
}

// Builds a fixed-width bordered row with an icon label and a frameless entry, and returns the
// entry; callers add entry->parentWidget() to their layout.
QLineEdit* App::_icon_input(QWidget* parent, const QString& icon, bool masked) {
    auto* row = new QFrame(parent);
    row->setObjectName("input_row");
    row->setStyleSheet(QString("QFrame#input_row { background: %1; border: 1px solid %2; }").arg(css(FIELD), css(BORDER)));
    row->setFixedWidth(320);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(13, 1, 13, 1);
    h->setSpacing(6);
    h->addWidget(lbl(row, icon, MUTED, 12));
    auto* entry = new QLineEdit(row);
    entry->setFont(ui_font(11));
    entry->setFrame(false);
    entry->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: none; padding: 10px 0; }")
                             .arg(css(FIELD), css(TEXT)));
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
        // The property takes a code point as a number, and arg writes 0x25CF in decimal. The rule
        // is appended, so the earlier colours stay.
        entry->setStyleSheet(entry->styleSheet() + QString("QLineEdit { lineedit-password-character: %1; }").arg(0x25CF));
    }
    h->addWidget(entry, 1);
    // The row's border follows the entry's keyboard focus.
    QObject::connect(qApp, &QApplication::focusChanged, row, [row, entry](QWidget*, QWidget* now) {
        // Runs on every focus change in the whole application, not just this row's; the connection
        // is owned by the row, so it ends when the row is destroyed.
        row->setStyleSheet(QString("QFrame#input_row { background: %1; border: 1px solid %2; }")
                               .arg(css(FIELD), css(now == entry ? PRIMARY : BORDER)));
    });
    return entry;
}

void App::_do_login() {
    // Does nothing unless the sign-in screen's widgets exist.
    if (!login_email_var || !login_pass_var || !login_err) return;
    // The email is trimmed but the password is taken exactly as typed.
    const std::string email = login_email_var->text().trimmed().toStdString();
    const std::string password = login_pass_var->text().toStdString();
    if (email.empty() || password.empty()) {
        login_err->setText("Email and password required.");
        set_label_colour(login_err, SECONDARY);
        return;
    }
    login_err->setText(QString::fromUtf8("Signing in…"));
    set_label_colour(login_err, MUTED);
    // The network call runs on a worker thread with its own copies of the credentials; its answer
    // goes through ui_queue as a LoginResult instead of touching widgets from that thread.
    _spawn([this, email, password] { ui_queue.put(ui::LoginResult{_service.api_login(email, password)}); });
}

void App::_retire_oauth(const std::shared_ptr<net::HttpServer>& server) {
    // A null server is ignored, so callers can pass whatever they took out of _oauth_server.
    if (!server) return;
    try {
        server->stop();
    } catch (const std::exception&) {
        // Stopping is best effort.
    }
    // A stopped server still finishes the answer it is sending; it is freed with the window.
    std::lock_guard lk(_oauth_lock);
    // Called from the UI thread and from workers, so the list is changed only under _oauth_lock.
    _oauth_old.push_back(server);
}

void App::_google_login() {
    net::HttpServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; server->port() is read after start() to learn it.
    options.port = 0;
    options.header_timeout = std::chrono::seconds(10);
    options.body_limit = std::nullopt;  // bodies are never read
    // Shared with the handler so only one callback ever finishes sign-in, however many requests
    // arrive.
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<net::HttpServer> server;
    try {
        server = std::make_shared<net::HttpServer>(
            options, [this, accepted](const net::HttpRequest& req, net::BodyReader&) {
                // The default answer: 204 with no body, for non-GET requests, unparsable or
                // incomplete callbacks, a closing window, or a repeat.
                net::HttpResponse none;
                none.status = 204;
                if (req.method != "GET") return none;
                const auto parsed = core::parse_sign_in_callback(req.target);
                // The exchange comes last, so a bad or stray request never uses up the single
                // acceptance; only a valid, completing callback sets the flag.
                if (!parsed || !core::completes_sign_in(*parsed) || _closing || accepted->exchange(true)) return none;
                // Finishing stops this very server, which cannot be done from its own request.
                _spawn([this, data = parsed->second] { _finish_google(data); });
                net::HttpResponse ok;
                ok.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                ok.body = SUCCESS_PAGE;
                return ok;
            });
        // A failure to create or start the server leaves _oauth_server as it was and only reports
        // the error.
        server->start();
    } catch (const std::exception& e) {
        if (login_err) {
            login_err->setText(qs(std::string("Yerel sunucu acilamadi: ") + e.what()));
            set_label_colour(login_err, SECONDARY);
        }
        return;
    }
    std::shared_ptr<net::HttpServer> earlier;
    {
        std::lock_guard lk(_oauth_lock);
        // Swapped under the lock because _finish_google and _google_timeout take the server from
        // other threads.
        earlier = std::exchange(_oauth_server, server);
    }
    // Only the latest sign-in is remembered; an earlier one still waiting stops here.
    _retire_oauth(earlier);
    if (login_err) {
        login_err->setText(qs("Tarayicida Google ile giris yapin…"));
        set_label_colour(login_err, MUTED);
    }
    // The browser carries the local port, for example qp_port=51234, so the sign-in page can call
    // back to this server.
    _open_url(core::LOGIN_URL + "?app=quillpath&qp_port=" + std::to_string(server->port()));
    // The timer holds only a weak pointer, so it keeps no server alive, and it can tell whether
    // its own sign-in is still the pending one.
    QTimer::singleShot(settings_.google_timeout, this, [this, weak = std::weak_ptr(server)] { _google_timeout(weak); });
}

// Ends a Google sign-in that got no callback within settings_.google_timeout.
void App::_google_timeout(std::weak_ptr<net::HttpServer> which) {
    std::shared_ptr<net::HttpServer> server;
    {
        std::lock_guard lk(_oauth_lock);
        // Only the sign-in this time-out belongs to, and only while no callback has taken it.
        if (!_oauth_server || _oauth_server != which.lock()) return;
        // Taking the server out leaves _oauth_server null, so a callback arriving afterwards finds
        // nothing to finish.
        server = std::move(_oauth_server);
    }
    _retire_oauth(server);
    if (_login_shown && login_err) {
        login_err->setText(qs("Google girisi algilanmadi. E-posta/sifre ile girebilir ya da tekrar deneyebilirsin."));
        set_label_colour(login_err, SECONDARY);
    }
}

// Runs on a worker spawned by the request handler, because the server cannot be stopped from
// inside its own request.
void App::_finish_google(const core::json& data) {
    std::shared_ptr<net::HttpServer> server;
    {
        std::lock_guard lk(_oauth_lock);
        // Moving the server out leaves _oauth_server null, so the pending time-out sees no match
        // and returns quietly.
        server = std::move(_oauth_server);
    }
    _retire_oauth(server);
    const core::json token = core::member(data, "token");
    // Built with the same shape as an api_login answer, so both paths end in _on_login_result's
    // success branch.
    ui_queue.put(ui::LoginResult{core::json{
        {"success", true}, {"token", token}, {"user", core::user_from_callback(data)}}});
}

void App::_on_login_result(const core::json& res) {
    // Only a JSON true counts; a missing or non-boolean "success" is a failure.
    if (core::member(res, "success") == true) {
        const core::json user = core::member(res, "user");
        // A null user becomes an empty object, so later lookups of "user" always find an object.
        auth = core::json{{"token", core::member(res, "token")}, {"user", user.is_null() ? core::json::object() : user}};
        core::save_auth(auth);
        // _build_main starts the heartbeat because auth now has a token.
        _build_main();
        return;
    }
    // A failure that arrives after the sign-in screen has gone is dropped.
    if (!_login_shown || !login_err) return;
    const core::json message = core::member(res, "message");
    // An empty or non-string message falls back to a generic text.
    login_err->setText(message.is_string() && !message.get<std::string>().empty() ? qs(message.get<std::string>())
                                                                                  : QString("Giris basarisiz."));
    set_label_colour(login_err, SECONDARY);
}

// Leaves the saved sign-in on disk untouched; with auth null, no heartbeat starts and the bar
// shows the guest row.
void App::_continue_offline() {
    auth = nullptr;
    _build_main();
}

void App::_open_url(const std::string& url) { dialogs_.open_url(qs(url)); }

void App::_build_main() {
    // Order matters: account bar, tab bar, then the page holder with stretch 1, so the pages take
    // all the remaining height.
    _clear_area();
    auto* layout = static_cast<QVBoxLayout*>(root_area->layout());
    _build_account_bar(root_area);
    _build_segmented(root_area);
    auto* holder = colored_frame(root_area, BG);
    auto* h = new QVBoxLayout(holder);
    h->setContentsMargins(18, 4, 18, 14);
    container = new QStackedWidget(holder);
    h->addWidget(container);
    layout->addWidget(holder, 1);
    // Each page scrolls when the window is too short for it, so its parts are never squeezed
    // over each other.
    auto scrolled = [&](QWidget* page) {
        // Pages are added in the order receive, send, so their indexes are 0 and 1, as _show_tab
        // expects.
        auto* area = new QScrollArea(container);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The root palette keeps the scroll area's background the same as the window's.
        area->setPalette(root->palette());
        area->setWidget(page);
        container->addWidget(area);
    };
    // Created without a parent; setWidget gives each frame to its scroll area before the page
    // contents are built.
    recv_frame = colored_frame(nullptr, BG);
    send_frame = colored_frame(nullptr, BG);
    scrolled(recv_frame);
    scrolled(send_frame);
    _build_receiver(recv_frame);
    _build_sender(send_frame);
    _show_tab("al");
    // Deferred to the event loop, so the layouts have given the viewport its real height before it
    // is measured.
    QTimer::singleShot(0, this, &App::_fit_height);
    if (_signed_in()) _start_heartbeat();
}

void App::_fit_height() {
    if (!container || !recv_frame || !send_frame) return;
    auto* shown = qobject_cast<QScrollArea*>(container->currentWidget());
    if (!shown) return;
    // Each page at its smallest holds a two-line log; the log's natural size is six lines.
    const int log_lines = QFontMetrics(mono_font(9)).lineSpacing() * 4;
    const int need = std::max(recv_frame->minimumSizeHint().height(), send_frame->minimumSizeHint().height()) + log_lines;
    // For example, if the taller page needs 520 px and the viewport is 400 px, extra is 120.
    const int extra = need - shown->viewport()->height();
    if (extra <= 0) return;
    // Taller, as far as the screen allows; beyond that the pages scroll.
    const QScreen* screen = root->screen();
    // Without a screen the limit is exactly height + extra, so the full growth is applied.
    const int limit = screen ? screen->availableGeometry().height() - 40 : root->height() + extra;
    // The window only ever grows: a limit below the current height leaves it unchanged.
    root->resize(root->width(), std::max(root->height(), std::min(root->height() + extra, limit)));
}

QString App::display_name(const core::json& user) {
    auto part = [&](const char* key) {
        const core::json v = core::member(user, key);
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    // With only first_name set, "Ada" + " " + "" trims to "Ada"; with neither set, the lone space
    // trims to empty.
    const QString name = qs(part("first_name") + " " + part("last_name")).trimmed();
    if (!name.isEmpty()) return name;
    // An "email" key that holds a non-string gives an empty name, since part returns "" for it.
    if (!user.is_object() || !user.contains("email")) return "Hesap";
    return qs(part("email"));
}

void App::_build_account_bar(QWidget* parent) {
    auto* bar = colored_frame(parent, BG);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 14, 18, 4);
    row->setSpacing(0);
    if (logo_small) {
        auto* logo = new QLabel(bar);
        logo->setPixmap(QPixmap::fromImage(*logo_small));
        row->addWidget(logo);
        row->addSpacing(12);
    }
    auto* brand = new QVBoxLayout();
    brand->setSpacing(0);
    brand->addWidget(lbl(bar, "Murrowick", TEXT, 15, true));
    brand->addWidget(lbl(bar, QString::fromUtf8("Quillpath  ·  araci sunucu olmadan dosya transferi"), MUTED, 9));
    row->addLayout(brand);
    row->addStretch(1);
    // Signed in: name, presence dot with status text, and a sign-out button. Otherwise: a guest
    // label and a button back to the sign-in screen.
    if (_signed_in()) {
        auto* block = new QVBoxLayout();
        block->setSpacing(2);
        auto* name = lbl(bar, display_name(core::member(auth, "user")), TEXT, 10, true);
        name->setObjectName("account_name");
        name->setAlignment(Qt::AlignRight);
        block->addWidget(name, 0, Qt::AlignRight);
        auto* status = new QHBoxLayout();
        status->setSpacing(0);
        status->addStretch(1);
        auto* dot = new Dot(bar);
        online_dot = dot;
        status->addWidget(dot);
        status->addSpacing(6);
        // Stays on the connecting text until the first heartbeat result reaches _set_online.
        online_var = lbl(bar, QString::fromUtf8("Baglaniliyor…"), MUTED, 9);
        status->addWidget(online_var);
        status->addSpacing(6);
        block->addLayout(status);
        row->addLayout(block);
        row->addSpacing(10);
        row->addWidget(new RoundedButton(bar, "Cikis", [this] { _logout(); }, RoundedButton::style(false, 64, 30, true, BG)));
    } else {
        // Cleared so that _set_online does nothing while the guest bar is shown.
        online_var = nullptr;
        online_dot = nullptr;
        row->addWidget(lbl(bar, "Misafir (cevrimdisi)", MUTED, 9));
        row->addSpacing(10);
        row->addWidget(new RoundedButton(bar, "Giris Yap", [this] { _build_login(); },
                                         RoundedButton::style(true, 90, 32, false, BG)));
    }
    parent->layout()->addWidget(bar);
}

void App::_set_online(bool ok) {
    if (!online_var || !online_dot) return;
    // online_dot is only ever given a Dot, in the signed-in bar, which is what makes this cast
    // hold.
    static_cast<Dot*>(online_dot.data())->set_colour(ok ? GOOD : FAINT);
    online_var->setText(ok ? QString::fromUtf8("🟢 Online") : QString("Cevrimdisi"));
}

void App::_start_heartbeat() {
    // The stop flag is cleared before the new loop starts, so a sign-out that set it earlier does
    // not end this loop.
    _hb_stop = false;
    // A newer loop replaces an older one (a rebuilt main screen), which ends at its next wake.
    const std::uint64_t generation = ++_hb_generation;
    // Wakes any older loop so it sees the new generation and exits now instead of after its
    // interval.
    _hb_wake.notify_all();
    // A copy of auth as it is now; later changes to auth do not reach this loop.
    const core::json record = auth;
    _spawn([this, generation, record] {
        // The loop ends on sign-out or the login screen, on window close, or when a newer loop has
        // been started.
        auto stop = [&] { return _hb_stop.load() || _closing.load() || _hb_generation.load() != generation; };
        while (!stop()) {
            // One heartbeat right away, then one per interval; the predicated wait returns early
            // only when stop has become true.
            ui_queue.put(ui::Heartbeat{_do_heartbeat(record)});
            std::unique_lock lk(_hb_wake_lock);
            _hb_wake.wait_for(lk, settings_.heartbeat_interval, stop);
        }
    });
}

bool App::_do_heartbeat(const core::json& record) {
    try {
        // Without a token nothing is sent and the answer is offline.
        if (!core::token_of(record)) return false;
        return _service.api_heartbeat(core::heartbeat_payload(record), core::token_of(record));
    } catch (const std::exception&) {
        // Any exception counts as offline, so a network error never ends the loop.
        return false;
    }
}

void App::_logout() {
    _hb_stop = true;
    _hb_wake.notify_all();
    // The saved sign-in is removed before the screen changes; a running listener is left
    // untouched.
    core::clear_auth();
    auth = nullptr;
    _build_login();
}

}  // namespace classic
