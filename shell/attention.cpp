/*
 * Wraps another event sink: every event passes through first, and an incoming offer also queues a
 * request for attention onto the GUI thread. There the window is checked, its task-bar entry is
 * alerted, and a notification shows the escaped offer text.
 */
#include "shell/attention.h"

#include <QApplication>

#include "app/json_args.h"
#include "core/text.h"

namespace shell {

AttentionSink::AttentionSink(QWidget* window, app::EventSink& next, Notifier& notifier)
    : _window(window), _next(next), _notifier(notifier) {}

void AttentionSink::emit(const std::string& event, const core::json& payload) noexcept {
    _next.emit(event, payload);
    if (event != "incoming") return;
    try {
        const QString body = offer_text(payload);
        // The text is built on the emitting thread; the window is touched only inside this queued
        // call, on the GUI thread.
        QMetaObject::invokeMethod(this, [this, body] { ask_for_attention(body); }, Qt::QueuedConnection);
    } catch (...) {
        // An odd payload: the dialog still shows in the page.
    }
}

QString AttentionSink::offer_text(const core::json& p) {
    auto field = [&](const char* key) {
        // A missing key or a payload that is not an object gives an empty field; each field is
        // clipped to 200 and then escaped.
        const std::string text = p.is_object() ? app::as_text(p.value(key, core::json(""))) : std::string();
        return QString::fromStdString(core::visible_text(core::clip(text, 200))).toHtmlEscaped();
    };
    QString body = QStringLiteral("%1 wants to send %2").arg(field("peer"), field("name"));
    const QString size = field("size_h");
    if (!size.isEmpty()) body += QStringLiteral(" (%1)").arg(size);
    return body;
}

void AttentionSink::ask_for_attention(const QString& body) {
    QWidget* window = _window;
    // A window that is gone, or one already in front showing the dialog, needs no attention.
    if (!window || window->isActiveWindow()) return;
    QApplication::alert(window);
    // The click handler keeps its own guard, since the notification may be clicked after the
    // window is destroyed.
    _notifier.notify(QStringLiteral("Incoming transfer"), body, [guard = QPointer<QWidget>(window)] {
        if (!guard) return;
        guard->showNormal();
        guard->raise();
        guard->activateWindow();
    });
}

}  // namespace shell
