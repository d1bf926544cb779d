// The window frame: start-up, the UI queue's pump, the log panes, closing.
#include "classic/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <type_traits>

#include "classic/dialogs.h"
#include "classic/style.h"
#include "classic/widgets.h"
#include "core/addresses.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "net/http_server.h"
#include "net/socket.h"

namespace classic {

// Builds the frame and picks the first screen from the saved sign-in record; the service client
// shares the window's cancel flag, which the destructor sets to cancel requests.
App::App(QWidget* root_window, Dialogs& dialogs, Settings settings)
    : root(root_window), dialogs_(dialogs), settings_(std::move(settings)), _service(settings_.service_base) {
    _service.set_cancel(_cancel);
    root->setWindowTitle(QString::fromUtf8(core::APP_NAME));
    root->resize(720, 720);
    root->setMinimumSize(680, 680);
    root->setAutoFillBackground(true);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, BG);
    root->setPalette(pal);

    local_ip = core::get_local_ip(settings_.address_probe);
    const QString logo = QString::fromStdString(core::resource_path("assets/logo.png").string());
    logo_small = load_scaled_photo(logo, 40);
    // The larger logo is loaded only if the small one loaded.
    if (logo_small) logo_drop = load_scaled_photo(logo, 64);
    _set_icon(root);

    const auto saved = core::load_auth();
    // auth holds null when no sign-in record is saved, before the screen is chosen below.
    auth = saved ? *saved : core::json(nullptr);

    root_area = colored_frame(root, BG);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root_area);
    // root_area gets its own layout here; _clear_area deletes and replaces it for each new screen.
    new QVBoxLayout(root_area);
    root_area->layout()->setContentsMargins(0, 0, 0, 0);

    if (_signed_in())
        _build_main();
    else
        _build_login();

    // The first drain runs 100 ms after start-up and each drain schedules the next, so the queue
    // is only ever drained on the window's thread.
    QTimer::singleShot(100, this, &App::_pump_ui_queue);
    // The filter catches root's Close event to stop the heartbeat and the listener.
    root->installEventFilter(this);
}

// Wakes every background thread before waiting for them: the cancel flag, the heartbeat's wake,
// the listener closed, every tracked socket shut and every open prompt answered.
App::~App() {
    // Set before the sockets are swept so that _track shuts at once any socket registered after
    // the sweep has passed.
    _closing = true;
    _cancel->store(true);
    _hb_stop = true;
    _hb_wake.notify_all();
    if (server_sock) server_sock->close();
    listening = false;
    {
        std::lock_guard lk(_conns_lock);
        for (net::Socket* s : _conns) s->shutdown();
    }
    {
        std::lock_guard lk(_prompts_lock);
        for (const auto& p : _prompts) {
            std::lock_guard plk(p->m);
            // An answer already given is kept; only unanswered prompts get No.
            if (!p->answer) p->answer = false;
            p->cv.notify_all();
        }
    }
    // Callback servers go first (their destructors wait for requests in flight), so no request
    // starts a thread once the workers have been waited for.
    std::vector<std::shared_ptr<net::HttpServer>> servers;
    {
        std::lock_guard lk(_oauth_lock);
        // The servers are moved out under the lock and destroyed outside it, so the lock is not
        // held while their destructors wait for requests in flight.
        servers.swap(_oauth_old);
        if (_oauth_server) servers.push_back(std::move(_oauth_server));
    }
    servers.clear();
    // Only after every server is gone and every thread has been woken are the workers waited for.
    _workers.wait_all();
}

std::size_t App::prompts_waiting() {
    std::lock_guard lk(_prompts_lock);
    return _prompts.size();
}

// Every background task goes through here; an exception it throws is dropped so it never leaves
// its thread.
void App::_spawn(std::function<void()> fn) {
    _workers.spawn([fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception&) {
            // Each worker reports its own failures; nothing may escape a thread.
        }
    });
}

void App::_track(net::Socket* s) {
    std::lock_guard lk(_conns_lock);
    _conns.insert(s);
    // A socket registered once closing has begun is shut at once, because the destructor's sweep
    // may already be over.
    if (_closing) s->shutdown();
}

void App::_untrack(net::Socket* s) {
    std::lock_guard lk(_conns_lock);
    _conns.erase(s);
}

// Empties root_area for a new screen: its children are hidden now and deleted later, and the
// layout is replaced by a fresh one with no margins or spacing.
void App::_clear_area() {
    // The old screen goes once the current event is over: the button whose press asked for the
    // new screen is part of it.
    for (QWidget* w : root_area->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        w->hide();
        w->deleteLater();
    }
    // Deleting a layout leaves its widgets in place; they were already scheduled for deletion
    // above.
    delete root_area->layout();
    auto* layout = new QVBoxLayout(root_area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _login_shown = false;
}

void App::_set_icon(QWidget* window) {
#ifdef _WIN32
    const QIcon icon(QString::fromStdString(core::resource_path("assets/icon.ico").string()));
    if (!icon.isNull()) window->setWindowIcon(icon);
#else
    // Without a loaded logo the window keeps its default icon.
    if (!logo_small) return;
    const QIcon icon(QPixmap::fromImage(*logo_small));
    window->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);  // every window opened later
#endif
}

// Takes everything queued so far and handles it in order. For example, SendProgress, SendProgress,
// SendLog draws only the second SendProgress and then the log line, while SendProgress followed by
// RecvProgress draws both, since their kinds differ.
void App::_pump_ui_queue() {
    std::deque<UiItem> items = ui_queue.take_all();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A progress item followed by another of its kind is overtaken by it: drawing only the later
        // one leaves the window exactly as drawing both would.
        if (i + 1 < items.size() && items[i].index() == items[i + 1].index() &&
            (std::holds_alternative<ui::RecvProgress>(items[i]) || std::holds_alternative<ui::SendProgress>(items[i])))
            continue;
        try {
            _handle_ui(items[i]);
        } catch (const std::exception&) {
            // This item is discarded; the rest are still handled.
        }
    }
    // The next drain is scheduled only after this one has finished, so drains never overlap and a
    // slow drain only delays the next.
    QTimer::singleShot(80, this, &App::_pump_ui_queue);
}

namespace {

// Merges several lambdas into one visitor, so std::visit calls the one whose parameter matches the
// type the item holds.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Applies one queued item to the widgets; each widget is checked first because a QPointer turns
// null once its screen has been cleared.
void App::_handle_ui(const UiItem& item) {
    std::visit(Overloaded{
                   [&](const ui::RecvLog& i) { _append(recv_log, i.message); },
                   [&](const ui::SendLog& i) { _append(send_log, i.message); },
                   [&](const ui::PublicIp& i) {
                       public_ip = i.address;
                       // An absent or empty address shows the fixed placeholder text instead.
                       if (public_ip_var)
                           public_ip_var->setText(i.address && !i.address->empty() ? qs(*i.address)
                                                                                    : QString("alinamadi"));
                   },
                   [&](const ui::RecvProgressMax& i) {
                       if (recv_progress) recv_progress->set_maximum_bytes(i.size);
                   },
                   [&](const ui::RecvProgress& i) {
                       const auto line = core::progress_line(static_cast<double>(i.received),
                                                             static_cast<double>(i.size), i.start,
                                                             static_cast<double>(i.base));
                       // A base above zero means the transfer resumed from bytes already held,
                       // which picks the first tag; base is also passed to progress_line.
                       const std::string tag = i.base > 0 ? "Devam ediyor" : "Aliniyor";
                       if (recv_progress) recv_progress->set_bytes(i.received);
                       if (recv_status)
                           recv_status->setText(qs(tag + ": " + i.name + "  ·  %" + std::to_string(line.percent)));
                       if (recv_speed_var) recv_speed_var->setText(qs("⬇   " + line.text));
                   },
                   [&](const ui::RecvDoneOk& i) {
                       if (recv_status) recv_status->setText(qs("✅ Alindi: " + i.name));
                       if (recv_speed_var) recv_speed_var->clear();
                   },
                   [&](const ui::UpdateFree&) { _update_free(); },
                   [&](const ui::SendProgressMax& i) {
                       if (send_progress) send_progress->set_maximum_bytes(i.size);
                   },
                   [&](const ui::SendProgress& i) {
                       const auto line = core::progress_line(static_cast<double>(i.sent), static_cast<double>(i.size),
                                                             i.start, static_cast<double>(i.base));
                       const std::string tag = i.base > 0 ? "Devam ediyor" : "Gonderiliyor";
                       if (send_progress) send_progress->set_bytes(i.sent);
                       if (send_status) send_status->setText(qs(tag + "  ·  %" + std::to_string(line.percent)));
                       if (send_speed_var) send_speed_var->setText(qs("⬆   " + line.text));
                   },
                   [&](const ui::SendStatus& i) {
                       if (send_status) send_status->setText(qs(i.text));
                   },
                   [&](const ui::SendEnable&) {
                       if (send_btn) send_btn->set_enabled(true);
                   },
                   [&](const ui::LoginResult& i) { _on_login_result(i.result); },
                   [&](const ui::Heartbeat& i) { _set_online(i.ok); },
               },
               item);
}

// Stamps the line with the local time and keeps the pane scrolled to its end.
void App::_append(QPlainTextEdit* pane, const std::string& msg) {
    if (!pane) return;  // its screen is gone
    const QString line = QDateTime::currentDateTime().toString("[HH:mm:ss] ") + qs(msg);
    pane->appendPlainText(line);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

// Reacts to root's Close but passes every event on, so the close itself still goes ahead.
bool App::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root && event->type() == QEvent::Close) _on_close();
    return QObject::eventFilter(watched, event);
}

void App::_on_close() {
    _hb_stop = true;
    _hb_wake.notify_all();
    std::shared_ptr<net::HttpServer> oauth;
    {
        std::lock_guard lk(_oauth_lock);
        oauth = std::move(_oauth_server);
    }
    // The waiting browser sign-in server is taken under the lock and handed to _retire_oauth
    // outside it.
    _retire_oauth(oauth);
    // Stops listening for incoming files; the destructor still shuts the sockets and waits for the
    // threads.
    _stop_listen();
}

}  // namespace classic
