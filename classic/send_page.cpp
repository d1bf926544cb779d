// The send page: pasting the receiver's message into the fields, choosing the file, starting a send.
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "classic/style.h"
#include "classic/widgets.h"
#include "core/conn.h"
#include "core/constants.h"

namespace classic {

namespace {

// The paste box: every key released in it re-reads the fields.
class PasteBox : public QPlainTextEdit {
public:
    // The callback is stored and run after every key release; the parent widget passed in becomes
    // the Qt parent of the box.
    PasteBox(QWidget* parent, std::function<void()> on_key) : QPlainTextEdit(parent), on_key_(std::move(on_key)) {}

protected:
    // The base handler runs first, so the text has already changed when on_key_ re-reads it.
    // Modifier keys fire it too, so the parser must cope with half-typed or partial text.
    void keyReleaseEvent(QKeyEvent* e) override {
        QPlainTextEdit::keyReleaseEvent(e);
        on_key_();
    }

private:
    std::function<void()> on_key_;
};

}  // namespace

// Builds the page top to bottom: paste card, receiver fields, drop zone, then the shared transfer
// area under the send button. The widgets stored in members here are the ones _parse_pasted_box
// and _start_send read later.
void App::_build_sender(QWidget* f) {
    auto* page = new QVBoxLayout(f);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    Card paste = make_card(f, QString::fromUtf8("1 · ALICIDAN GELEN BILGIYI YAPISTIR"));
    // Typing passes false, so a half-pasted message never shows the "nothing found" warning; only
    // the clipboard button passes true.
    paste_box = new PasteBox(paste.inner, [this] { _parse_pasted_box(false); });
    paste_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    paste_box->setFont(ui_font(9));
    paste_box->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; padding: 8px 10px; }"
                                     "QPlainTextEdit:focus { border-color: %4; }")
                                 .arg(css(FIELD), css(TEXT), css(BORDER), css(PRIMARY)));
    // Three text lines tall, plus room for the padding and border set in the style sheet above.
    paste_box->setFixedHeight(paste_box->fontMetrics().lineSpacing() * 3 + 20);
    paste.layout->addWidget(paste_box);
    paste.layout->addSpacing(8);
    paste.layout->addWidget(new RoundedButton(paste.inner, QString::fromUtf8("📋  Panodan Yapistir ve Doldur"),
                                              [this] { _paste_from_clipboard(); },
                                              RoundedButton::style(true, 250, 40, false, CARD)),
                            0, Qt::AlignLeft);
    paste.layout->addSpacing(8);
    paste_hint = lbl(paste.inner, QString::fromUtf8("WhatsApp'tan gelen mesaji yapistir — IP/Port/PIN otomatik dolar."), MUTED, 9);
    paste.layout->addWidget(paste_hint);
    page->addWidget(paste.outer);
    page->addSpacing(12);

    Card target = make_card(f, QString::fromUtf8("2 · ALICI BILGILERI"));
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(lbl(target.inner, "IP", MUTED, 10));
    row->addSpacing(6);
    send_ip_var = dark_entry(target.inner, "", 18);
    row->addWidget(send_ip_var);
    row->addSpacing(16);
    row->addWidget(lbl(target.inner, "Port", MUTED, 10));
    row->addSpacing(6);
    // Starts with the default port; a pasted message replaces it only when it carries a port.
    send_port_var = dark_entry(target.inner, QString::number(core::DEFAULT_PORT), 8);
    row->addWidget(send_port_var);
    row->addSpacing(16);
    row->addWidget(lbl(target.inner, "PIN", MUTED, 10));
    row->addSpacing(6);
    send_pin_var = dark_entry(target.inner, "", 8);
    row->addWidget(send_pin_var);
    row->addSpacing(6);
    row->addStretch(1);
    target.layout->addLayout(row);
    page->addWidget(target.outer);
    page->addSpacing(12);

    Card file = make_card(f, QString::fromUtf8("3 · DOSYA"));
    dropzone = new DropZone(file.inner, dialogs_, [this](const QString& p) { _set_send_file(p); }, logo_drop, 150);
    file.layout->addWidget(dropzone);
    page->addWidget(file.outer);
    page->addSpacing(8);

    send_btn = new RoundedButton(f, QString::fromUtf8("📤   Gonder"), [this] { _start_send(); },
                                 RoundedButton::style(true, 170, 46, false, BG));
    // The status label, bar, speed and log returned here are kept so progress from a send can be
    // shown on this page.
    const TransferArea area = _build_transfer_area(f, send_btn);
    send_status = area.status;
    send_progress = area.bar;
    send_speed_var = area.speed;
    send_log = area.log;
}

// Only stores the path; _start_send checks that it is still a regular file.
void App::_set_send_file(const QString& path) { file_var = path; }

void App::_paste_from_clipboard() {
    const QString text = QApplication::clipboard()->text();
    paste_box->setPlainText(text);
    _parse_pasted_box(true);
}

// Each field is overwritten only when its value is found, so a message with just an IP and PIN
// keeps the port already typed. The hint turns to success whenever an IP is found, with "?" for a
// missing port or PIN. With no IP and announce false, the hint is left as it was.
void App::_parse_pasted_box(bool announce) {
    if (!paste_box) return;
    const core::json found = core::parse_conn_info(paste_box->toPlainText().toStdString());
    // A missing key or a non-string value both give an empty string, which counts as not found.
    auto value = [&](const char* key) {
        auto it = found.find(key);
        return it != found.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string ip = value("ip"), port = value("port"), pin = value("pin");
    if (!ip.empty()) send_ip_var->setText(qs(ip));
    if (!port.empty()) send_port_var->setText(qs(port));
    if (!pin.empty()) send_pin_var->setText(qs(pin));
    if (!ip.empty()) {
        paste_hint->setText(qs("✓ Dolduruldu — IP " + ip + " : " + (port.empty() ? "?" : port) + "  ·  PIN " +
                              (pin.empty() ? "?" : pin)));
        set_label_colour(paste_hint, GOOD);
    } else if (announce) {
        paste_hint->setText("Gecerli bilgi bulunamadi. Alicidan gelen mesajin tamamini kopyala.");
        set_label_colour(paste_hint, SECONDARY);
    }
}

// Checks run in order (file, IP, port), and the first failure shows an error and returns with the
// button still enabled. After a successful spawn, the button comes back when the worker posts
// SendEnable on exit.
void App::_start_send() {
    const QString title = QString::fromUtf8(core::APP_NAME);
    // isFile also rejects a folder, or a file deleted since it was chosen.
    if (file_var.isEmpty() || !QFileInfo(file_var).isFile()) {
        dialogs_.error(root, title, QString::fromUtf8("Once bir dosya sec/surukle."));
        return;
    }
    const std::string ip = send_ip_var->text().trimmed().toStdString();
    if (ip.empty()) {
        dialogs_.error(root, title, QString::fromUtf8("Alici IP gir (ya da bilgileri yapistir)."));
        return;
    }
    const auto port = port_number(send_port_var->text());
    if (!port) {
        dialogs_.error(root, title, QString::fromUtf8("Port bir sayi olmali."));
        return;
    }
    // An empty PIN is not refused here; it is sent as-is and judged by the receiver.
    const std::string pin = send_pin_var->text().trimmed().toStdString();
    send_btn->set_enabled(false);
    try {
        // The values are copied out of the widgets now, so the worker thread never touches Qt
        // widgets.
        _spawn([this, path = file_var.toStdString(), ip, port = *port, pin] { _send_worker(path, ip, port, pin); });
    } catch (const std::exception& e) {
        _log_send(std::string("HATA: ") + e.what());
        // No thread was started, so nothing else will re-enable the button.
        send_btn->set_enabled(true);
    }
}

// The worker thread calls this, so the message is queued rather than written to the log widget
// directly.
void App::_log_send(const std::string& msg) { ui_queue.put(ui::SendLog{msg}); }

}  // namespace classic
