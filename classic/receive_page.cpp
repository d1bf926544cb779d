// The tab bar and the receive page: folder and free space, addresses, the share text, the listener's
// switch and the receive log.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "classic/style.h"
#include "classic/widgets.h"
#include "core/addresses.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/random.h"
#include "core/receive_guard.h"
#include "core/text.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace classic {

// Two equal-width tab buttons; receive starts as the primary one and _show_tab swaps the styles.
void App::_build_segmented(QWidget* parent) {
    auto* row = colored_frame(parent, BG);
    auto* outer = new QHBoxLayout(row);
    outer->setContentsMargins(18, 6, 18, 2);
    auto* bar = colored_frame(row, CARD);
    bar->setObjectName("tab_bar");
    bar->setStyleSheet(QString("QFrame#tab_bar { background: %1; border: 1px solid %2; }").arg(css(CARD), css(BORDER)));
    outer->addWidget(bar);
    auto* tabs = new QHBoxLayout(bar);
    tabs->setContentsMargins(7, 7, 7, 7);
    tabs->setSpacing(6);
    tab_al = new RoundedButton(bar, QString::fromUtf8("📥   Al"), [this] { _show_tab("al"); }, RoundedButton::style(true, 180, 40, false, CARD));
    tab_gonder = new RoundedButton(bar, QString::fromUtf8("📤   Gonder"), [this] { _show_tab("gonder"); },
                                   RoundedButton::style(false, 180, 40, false, CARD));
    tabs->addWidget(tab_al, 1);
    tabs->addWidget(tab_gonder, 1);
    parent->layout()->addWidget(row);
}

void App::_show_tab(const std::string& which) {
    const bool al = which == "al";
    // Any value other than "al" selects index 1, the send page.
    container->setCurrentIndex(al ? 0 : 1);
    tab_al->set_primary(al);
    tab_gonder->set_primary(!al);
}

// f must already have a QVBoxLayout, which is cast without a check. Adds a row with the control
// button and status text, then the byte bar, the speed label and the log, and returns their
// pointers to the caller.
App::TransferArea App::_build_transfer_area(QWidget* f, RoundedButton* button) {
    auto* page = static_cast<QVBoxLayout*>(f->layout());
    auto* control = new QHBoxLayout();
    control->setSpacing(0);
    control->addWidget(button);
    control->addSpacing(14);
    TransferArea area;
    area.status = lbl(f, QString::fromUtf8("Hazir."), MUTED, 10);
    control->addWidget(area.status, 1);
    page->addLayout(control);
    page->addSpacing(2);
    area.bar = new ByteBar(f);
    page->addWidget(area.bar);
    page->addSpacing(2);
    area.speed = lbl(f, "", PRIMARY, 10, true);
    page->addWidget(area.speed);
    page->addSpacing(8);
    area.log = _make_log(f);
    return area;
}

// Also casts the parent's layout to QVBoxLayout without a check; the pane gets stretch 1, so it
// absorbs the spare height.
QPlainTextEdit* App::_make_log(QWidget* parent) {
    auto* layout = static_cast<QVBoxLayout*>(parent->layout());
    layout->addWidget(lbl(parent, "KAYIT", FAINT, 8, true), 0, Qt::AlignLeft);
    layout->addSpacing(2);
    auto* pane = new QPlainTextEdit(parent);
    pane->setReadOnly(true);
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setFont(mono_font(9));
    pane->setMaximumBlockCount(10000);  // a long session of refused strangers cannot fill the memory
    pane->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; padding: 8px 10px; }")
                            .arg(css(CARD_LOW), css(MUTED), css(BORDER)));
    // Six lines when the window has room; the pane gives way first when it has not, so the cards
    // above it keep their size.
    pane->setMinimumHeight(pane->fontMetrics().lineSpacing() * 2 + 18);
    // The 18 px is the 8 px top and bottom padding plus the 1 px borders: with a 14 px line
    // spacing the minimum is 46 px.
    pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(pane, 1);
    return pane;
}

// Builds three sections in order: the folder card, the connection card, then the listener controls
// with the log.
void App::_build_receiver(QWidget* f) {
    auto* page = new QVBoxLayout(f);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // 1. the receive folder
    Card folder = make_card(f, "HEDEF KLASOR");
    auto* folder_row = new QHBoxLayout();
    // The default folder is not checked here; _update_free reports when it cannot be found.
    recv_folder_var = dark_entry(folder.inner, qs((core::home_dir() / "Downloads").string()));
    folder_row->addWidget(recv_folder_var, 1);
    folder_row->addSpacing(8);
    folder_row->addWidget(new RoundedButton(folder.inner, "Sec", [this] { _choose_folder(); },
                                            RoundedButton::style(false, 70, 34, true, CARD)));
    folder.layout->addLayout(folder_row);
    folder.layout->addSpacing(8);
    free_lbl = lbl(folder.inner, "", GOOD, 9);
    folder.layout->addWidget(free_lbl);
    page->addWidget(folder.outer);
    page->addSpacing(12);

    // 2. what the sender needs
    Card info = make_card(f, QString::fromUtf8("BAGLANTI BILGIN  ·  KARSI TARAFA GONDER"));
    auto* r1 = new QHBoxLayout();
    r1->addWidget(lbl(info.inner, "Yerel IP (ayni ag)", MUTED, 10));
    r1->addSpacing(10);
    local_ip_var = lbl(info.inner, qs(local_ip), PRIMARY, 13, true);
    r1->addWidget(local_ip_var);
    r1->addSpacing(10);
    r1->addWidget(new RoundedButton(info.inner, "Yenile", [this] { _refresh_local_ip(); },
                                    RoundedButton::style(false, 64, 30, true, CARD)));
    r1->addStretch(1);
    info.layout->addLayout(r1);
    info.layout->addSpacing(4);
    auto* r2 = new QHBoxLayout();
    r2->addWidget(lbl(info.inner, "Dis IP (internet)", MUTED, 10));
    r2->addSpacing(10);
    public_ip_var = lbl(info.inner, QString::fromUtf8("—"), SECONDARY, 13, true);
    r2->addWidget(public_ip_var);
    r2->addSpacing(10);
    r2->addWidget(new RoundedButton(info.inner, "Getir", [this] { _fetch_public_ip(); },
                                    RoundedButton::style(false, 64, 30, true, CARD)));
    r2->addStretch(1);
    info.layout->addLayout(r2);
    info.layout->addSpacing(10);
    auto* r3 = new QHBoxLayout();
    r3->setSpacing(0);
    r3->addWidget(lbl(info.inner, "Port", MUTED, 10));
    r3->addSpacing(6);
    port_var = dark_entry(info.inner, QString::number(core::DEFAULT_PORT), 8);
    r3->addWidget(port_var);
    r3->addSpacing(18);
    r3->addWidget(lbl(info.inner, "PIN", MUTED, 10));
    r3->addSpacing(6);
    // A fresh random PIN on every build, replaced below when a listener is already running.
    pin_var = dark_entry(info.inner, qs(core::random_pin()), 8);
    r3->addWidget(pin_var);
    r3->addStretch(1);
    info.layout->addLayout(r3);
    info.layout->addSpacing(14);
    auto* r4 = new QHBoxLayout();
    r4->setSpacing(0);
    r4->addWidget(new RoundedButton(info.inner, QString::fromUtf8("📋  Baglanti Bilgisini Kopyala"),
                                    [this] { _copy_conn_info(); }, RoundedButton::style(true, 250, 40, false, CARD)));
    r4->addSpacing(8);
    r4->addWidget(new RoundedButton(info.inner, QString::fromUtf8("✉  E-posta"), [this] { _share_email(); },
                                    RoundedButton::style(false, 110, 40, false, CARD)));
    r4->addStretch(1);
    info.layout->addLayout(r4);
    info.layout->addSpacing(8);
    copy_hint = lbl(info.inner, "", GOOD, 9);
    info.layout->addWidget(copy_hint);
    page->addWidget(info.outer);
    page->addSpacing(8);

    // 3. the listener's switch and status, progress and log
    listen_btn = new RoundedButton(f, QString::fromUtf8("▶   Dinlemeyi Baslat"), [this] { _toggle_listen(); },
                                   RoundedButton::style(true, 200, 46, false, BG));
    const TransferArea area = _build_transfer_area(f, listen_btn);
    recv_status = area.status;
    recv_progress = area.bar;
    recv_speed_var = area.speed;
    recv_log = area.log;

    // A listener that outlived an earlier main screen (sign-out keeps it running) shows as running,
    // with the folder and PIN it uses, so the button's first press stops it knowingly.
    if (listening && server_sock) {
        recv_folder_var->setText(qs(_listen_folder));
        // The port shown is the one the socket is bound to, not the default.
        port_var->setText(QString::number(server_sock->port()));
        pin_var->setText(qs(_listen_pin));
        listen_btn->set_text(QString::fromUtf8("■   Durdur"));
        recv_status->setText(qs("Dinleniyor… (port " + std::to_string(server_sock->port()) + ")"));
    }

    // Free space is recomputed on every edit, and once now for the starting text.
    QObject::connect(recv_folder_var, &QLineEdit::textChanged, this, [this] { _update_free(); });
    _update_free();
}

void App::_refresh_local_ip() {
    // Runs on the UI thread; the stored local_ip is also what _conn_text uses when the label does
    // not exist.
    local_ip = core::get_local_ip(settings_.address_probe);
    if (local_ip_var) local_ip_var->setText(qs(local_ip));
}

// The placeholder text set here is one of the values _conn_text treats as "no public address".
void App::_fetch_public_ip() {
    if (public_ip_var) public_ip_var->setText(QString::fromUtf8("aliniyor…"));
    _spawn([this] {
        // Runs on a worker with a 6 s limit and the shared cancel token; the answer arrives as a
        // PublicIp message.
        ui_queue.put(ui::PublicIp{core::get_public_ip(settings_.public_ip_services, std::chrono::seconds(6), _cancel.get())});
    });
}

// The public address is used only when one is stored and the label shows none of the three
// placeholder texts; otherwise the local address is used.
std::string App::_conn_text() {
    const std::string shown_public = public_ip_var ? public_ip_var->text().toStdString() : std::string();
    const bool known = public_ip && !public_ip->empty() && shown_public != "—" && shown_public != "aliniyor…" &&
                       shown_public != "alinamadi";
    const std::string local = local_ip_var ? local_ip_var->text().toStdString() : local_ip;
    std::string text = "🔴 Murrowick Quillpath\n"
                       "Sana dosya gondermek istiyorum. Programin *Gonder* sekmesine bunlari gir:\n\n";
    // With the label showing "—", this line carries the local address and the same-network line
    // below is left out.
    text += "📡 IP: " + (known ? shown_public : local) + "\n";
    text += "🔌 Port: " + (port_var ? port_var->text().toStdString() : std::string()) + "\n";
    text += "🔑 PIN: " + (pin_var ? pin_var->text().toStdString() : std::string()) + "\n";
    // Added only when the public address was used, so a receiver on the same network has the local
    // one as well.
    if (known) text += "🏠 (Ayni agdaysak IP: " + local + ")\n";
    text += "\nProgram yok mu? " + std::string(settings::SHORT_SITE) + "/app'ten indir.";
    return text;
}

// The text is always copied; only the hint differs, depending on whether the listener is running.
void App::_copy_conn_info() {
    QApplication::clipboard()->setText(qs(_conn_text()));
    if (!copy_hint) return;
    if (listening) {
        copy_hint->setText(QString::fromUtf8("✓ Kopyalandi — WhatsApp/mesaj olarak yapistirabilirsin."));
        set_label_colour(copy_hint, GOOD);
        // The timer's context is the label, so the clear is skipped if the label is destroyed
        // first.
        QTimer::singleShot(5000, copy_hint, [hint = copy_hint] {
            if (hint) hint->clear();
        });
    } else {
        // This warning has no timer and stays until the next copy.
        copy_hint->setText(QString::fromUtf8("✓ Kopyalandi. ⚠ Dosya ALABILMEK icin asagidan 'Dinlemeyi Baslat'a bas!"));
        set_label_colour(copy_hint, SECONDARY);
    }
}

// Opens a mail draft with no recipient; subject and body are passed through share_encode before
// going into the link.
void App::_share_email() {
    _open_url("mailto:?subject=" + core::share_encode("Murrowick Quillpath baglanti bilgisi") +
              "&body=" + core::share_encode(_conn_text()));
}

void App::_choose_folder() {
    // An empty field starts the chooser at "/"; cancelling leaves the field as it was.
    const QString start = recv_folder_var->text().isEmpty() ? QString("/") : recv_folder_var->text();
    const QString chosen = dialogs_.choose_folder(root, start);
    if (!chosen.isEmpty()) recv_folder_var->setText(chosen);
}

void App::_update_free() {
    if (!free_lbl || !recv_folder_var) return;
    try {
        const fs::path typed(recv_folder_var->text().toStdString());
        std::error_code ec;
        // A path that is not an existing directory falls back to its parent:
        // "/home/u/Downloads/new" is measured on "/home/u/Downloads".
        fs::path target = fs::is_directory(typed, ec) ? typed : typed.parent_path();
        // A bare name such as "x" has an empty parent, so the current directory is measured.
        if (target.empty()) target = fs::current_path();
        // fs::space throws when the path does not exist, which the catch below shows as folder not
        // found.
        const auto info = fs::space(target);
        free_lbl->setText(qs("💾  Bos alan: " + core::human(static_cast<double>(info.available)) +
                            "   /   Toplam: " + core::human(static_cast<double>(info.capacity))));
        set_label_colour(free_lbl, GOOD);
    } catch (const std::exception&) {
        free_lbl->setText(QString::fromUtf8("💾  Bos alan: (klasor bulunamadi)"));
        set_label_colour(free_lbl, MUTED);
    }
}

// Goes through ui_queue, so it can be called from accept-loop threads.
void App::_log_recv(const std::string& msg) { ui_queue.put(ui::RecvLog{msg}); }

void App::_toggle_listen() {
    if (listening)
        _stop_listen();
    else
        _start_listen();
}

void App::_start_listen() {
    const QString title = QString::fromUtf8(core::APP_NAME);
    const std::string folder = recv_folder_var->text().toStdString();
    std::error_code ec;
    // Checks run in order: folder, port, PIN; the first failure shows one error box and nothing is
    // started.
    if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
        dialogs_.error(root, title, QString::fromUtf8("Gecerli bir hedef klasor sec."));
        return;
    }
    // port_number only checks that the text is a number; the range is checked inside the try
    // below.
    const auto port = port_number(port_var->text());
    if (!port) {
        dialogs_.error(root, title, QString::fromUtf8("Port bir sayi olmali."));
        return;
    }
    // The same rule as every receiver of this product: a PIN that senders can type and that is
    // never empty (without one anyone who finds the port could send files into the folder).
    const std::string pin = pin_var->text().toStdString();
    if (!core::valid_pin(pin)) {
        dialogs_.error(root, title, QString::fromUtf8(core::PIN_RULE));
        return;
    }
    std::shared_ptr<net::Listener> listener;
    try {
        // The range is checked here, so its error shows in the same could-not-start box as a
        // failed open.
        if (*port < 0 || *port > 65535) throw std::runtime_error("Port 0-65535 araliginda olmali");
        // Binds all IPv4 interfaces on the chosen port.
        listener = std::make_shared<net::Listener>(
            net::Listener::open("0.0.0.0", *port, 5, net::fit_to_descriptors({64, 16}, 0.4)));
    } catch (const std::exception& e) {
        dialogs_.error(root, title, QString::fromUtf8("Dinleme baslatilamadi:\n") + qs(e.what()));
        return;
    }
    // State is set only after the socket opened, so a failed start leaves the previous state as it
    // was.
    _listen_folder = folder;
    _listen_pin = pin;
    server_sock = listener;
    listening = true;
    listen_btn->set_text(QString::fromUtf8("■   Durdur"));
    recv_status->setText(qs("Dinleniyor… (port " + std::to_string(listener->port()) + ")"));
    _log_recv("Dinleme basladi.  IP " + local_ip_var->text().toStdString() + " : " + std::to_string(listener->port()) +
              "   PIN " + pin);
    // The accept loop gets its own copies of the listener, folder and PIN, so editing the fields
    // later does not change a running listener.
    _spawn([this, listener, folder, pin] { _accept_loop(listener, folder, pin); });
}

void App::_stop_listen() {
    // exchange tells whether a listener was running, so the stop is logged only once even if
    // called twice.
    const bool was = listening.exchange(false);
    if (server_sock) server_sock->close();
    server_sock = nullptr;
    if (listen_btn) listen_btn->set_text(QString::fromUtf8("▶   Dinlemeyi Baslat"));
    if (recv_status) recv_status->setText("Durduruldu.");
    // Each widget above is checked for null first, so this also works when the receive page's
    // widgets do not exist.
    if (was) _log_recv("Dinleme durduruldu.");
}

}  // namespace classic
