// The classic window: one native window in a dark theme showing one screen at a time (sign-in, or
// the main screen with its account bar and the receive and send tabs). It speaks only the single-file
// form of the peer protocol, keeps no history, reports no transfers and starts no phone server.
//
// Threads: only the window's thread touches widgets. Background threads (listener, connections,
// send, sign-in, heartbeat, public address) hand their results over as typed items on `ui_queue`,
// which the window drains every 80 ms; a question that needs an answer (accept this file?) is
// scheduled on the window's thread and waited for. Every background thread is counted and, when the
// window goes away, woken (sockets shut, prompts answered No, requests cancelled) and waited for.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "classic/ui_queue.h"
#include "core/json.h"
#include "core/receive_guard.h"
#include "core/service.h"
#include "core/workers.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QFrame;
class QWidget;
class QStackedWidget;
class ClassicTest;

namespace net {
class Listener;
class Socket;
class HttpServer;
}  // namespace net

namespace classic {

class Dialogs;
class DropZone;
class RoundedButton;
class ByteBar;

// Where the window's outside services are; tests point them at loopback stand-ins.
struct Settings {
    std::string service_base = core::API_BASE;
    std::vector<std::string> public_ip_services;  // empty: the build's three services
    std::string address_probe;                    // empty: the build's probe
    std::chrono::milliseconds google_timeout{120000};
    std::chrono::milliseconds heartbeat_interval{60000};
    std::chrono::milliseconds connect_timeout{15000};
};

// The reason the classic receiver gives for an offer in the batch form (folders, and every send of
// the main window), which it cannot store.
inline constexpr const char* BATCH_REFUSED =
    "Alici klasik pencereyi kullaniyor: yalnizca klasik pencereden gonderilen tek dosyalari alir";

class App : public QObject {
    Q_OBJECT
public:
    App(QWidget* root, Dialogs& dialogs, Settings settings = {});
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- frame ----
    QWidget* root;
    UiQueue ui_queue;
    QPointer<QFrame> root_area;
    std::optional<QImage> logo_small, logo_drop;
    std::string local_ip;
    std::optional<std::string> public_ip;
    std::shared_ptr<net::Listener> server_sock;
    std::atomic<bool> listening{false};
    core::json auth;  // the sign-in record, or null
    std::atomic<bool> _hb_stop{true};
    QPointer<QLabel> online_var, online_dot;

    // ---- sign-in screen ----
    QPointer<QLineEdit> login_email_var, login_pass_var;
    QPointer<RoundedButton> login_btn;
    QPointer<QLabel> login_err;

    // ---- tabs and receive page ----
    QPointer<RoundedButton> tab_al, tab_gonder;
    QPointer<QStackedWidget> container;
    QPointer<QWidget> recv_frame, send_frame;
    QPointer<QLineEdit> recv_folder_var;
    QPointer<QLabel> free_lbl, local_ip_var, public_ip_var;
    QPointer<QLineEdit> port_var, pin_var;
    QPointer<QLabel> copy_hint;
    QPointer<RoundedButton> listen_btn;
    QPointer<QLabel> recv_status;
    QPointer<ByteBar> recv_progress;
    QPointer<QLabel> recv_speed_var;
    QPointer<QPlainTextEdit> recv_log;
    std::string _listen_folder, _listen_pin;

    // ---- send page ----
    QPointer<QPlainTextEdit> paste_box;
    QPointer<QLabel> paste_hint;
    QPointer<QLineEdit> send_ip_var, send_port_var, send_pin_var;
    QString file_var;
    QPointer<DropZone> dropzone;
    QPointer<RoundedButton> send_btn;
    QPointer<QLabel> send_status;
    QPointer<ByteBar> send_progress;
    QPointer<QLabel> send_speed_var;
    QPointer<QPlainTextEdit> send_log;

    // Offers waiting for the user's answer (for tests and for closing).
    std::size_t prompts_waiting();

private:
    friend class ::ClassicTest;
    // A connection's question to the user, answered on the window's thread (or No at closing).
    struct Prompt {
        std::mutex m;
        std::condition_variable cv;
        std::optional<bool> answer;
    };

    // frame
    void _clear_area();
    void _set_icon(QWidget* window);
    void _pump_ui_queue();
    void _handle_ui(const UiItem& item);
    static void _append(QPlainTextEdit* pane, const std::string& msg);
    void _on_close();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void _spawn(std::function<void()> fn);

    // sign-in and account bar
    void _build_login();
    QLineEdit* _icon_input(QWidget* parent, const QString& icon, bool masked);
    void _do_login();
    void _google_login();
    void _google_timeout(std::weak_ptr<net::HttpServer> server);
    void _finish_google(const core::json& data);
    void _retire_oauth(const std::shared_ptr<net::HttpServer>& server);
    void _on_login_result(const core::json& res);
    void _continue_offline();
    void _open_url(const std::string& url);
    void _build_main();
    void _build_account_bar(QWidget* parent);
    void _fit_height();  // grows the window to show a whole page where the screen has room
    void _set_online(bool ok);
    void _start_heartbeat();
    bool _do_heartbeat(const core::json& record);  // the record as it was when the beat started
    void _logout();
    bool _signed_in() const;
    static QString display_name(const core::json& user);

    // tabs and receive page
    void _build_segmented(QWidget* parent);
    void _show_tab(const std::string& which);
    void _build_receiver(QWidget* f);
    QPlainTextEdit* _make_log(QWidget* parent);
    // The part both pages end with: their button and status line, progress bar, speed line and log.
    struct TransferArea {
        QLabel* status;
        ByteBar* bar;
        QLabel* speed;
        QPlainTextEdit* log;
    };
    TransferArea _build_transfer_area(QWidget* f, RoundedButton* button);
    void _refresh_local_ip();
    void _fetch_public_ip();
    std::string _conn_text();
    void _copy_conn_info();
    void _share_email();
    void _choose_folder();
    void _update_free();
    void _log_recv(const std::string& msg);
    void _toggle_listen();
    void _start_listen();
    void _stop_listen();
    void _accept_loop(std::shared_ptr<net::Listener> listener, std::string folder, std::string pin);
    void _handle_incoming(net::Socket& conn, const std::string& folder, const std::string& pin);
    // True for Yes; absent when the sender left while the question was open (`conn` is watched).
    std::optional<bool> _ask_user_accept(const std::string& peer, const std::string& name, std::int64_t size,
                                         std::int64_t free, bool fits, net::Socket* conn = nullptr);

    // send page
    void _build_sender(QWidget* f);
    void _set_send_file(const QString& path);
    void _paste_from_clipboard();
    void _parse_pasted_box(bool announce);
    void _start_send();
    void _send_worker(std::string path, std::string ip, int port, std::string pin);
    void _log_send(const std::string& msg);

    void _track(net::Socket* s);
    void _untrack(net::Socket* s);

    Dialogs& dialogs_;
    Settings settings_;
    std::shared_ptr<std::atomic<bool>> _cancel = std::make_shared<std::atomic<bool>>(false);
    core::ServiceClient _service;
    bool _login_shown = false;
    std::shared_ptr<net::HttpServer> _oauth_server;           // the browser sign-in still waiting
    std::vector<std::shared_ptr<net::HttpServer>> _oauth_old;  // stopped, kept until their answers are sent
    std::mutex _oauth_lock;                                    // guards the two above
    std::atomic<std::uint64_t> _hb_generation{0};
    std::mutex _hb_wake_lock;
    std::condition_variable _hb_wake;

    core::PinGuard _pin_guard;
    core::ItemClaims _claims;
    std::mutex _dest_lock;  // choosing a destination name and moving into it
    std::mutex _conns_lock;
    std::set<net::Socket*> _conns;  // open connections (incoming and the send), shut at the end
    std::mutex _prompts_lock;
    std::set<std::shared_ptr<Prompt>> _prompts;
    std::atomic<bool> _closing{false};
    core::Workers _workers;  // last: destroyed first, after the destructor has woken every thread
};

}  // namespace classic
