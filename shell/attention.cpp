#include "shell/attention.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QVariantMap>

#include "app/json_args.h"
#include "core/text.h"

namespace shell {

namespace {

constexpr const char* NOTIFY_SERVICE = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {
    QDBusConnection::sessionBus().connect(QString::fromLatin1(NOTIFY_SERVICE), QString::fromLatin1(NOTIFY_PATH),
                                          QString::fromLatin1(NOTIFY_SERVICE), QStringLiteral("ActionInvoked"), this,
                                          SLOT(action_invoked(uint, QString)));
}

void DesktopNotifier::notify(const QString& title, const QString& body, std::function<void()> on_click) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(NOTIFY_SERVICE), QString::fromLatin1(NOTIFY_PATH),
                                                       QString::fromLatin1(NOTIFY_SERVICE), QStringLiteral("Notify"));
    call << QStringLiteral("Vantelo") << uint(0) << QStringLiteral("vantelo") << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << QVariantMap{} << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, on_click = std::move(on_click)] {
        const QDBusPendingReply<uint> reply = *watcher;
        // No notification service: the task bar's attention request is all the user gets.
        if (!reply.isError()) _clicks[reply.value()] = on_click;
        watcher->deleteLater();
    });
}

void DesktopNotifier::action_invoked(uint id, const QString& action) {
    auto it = _clicks.find(id);
    if (it == _clicks.end()) return;
    if (action == QLatin1String("default") || action == QLatin1String("Show")) it->second();
    _clicks.erase(it);
}

AttentionSink::AttentionSink(QWidget* window, app::EventSink& next, Notifier& notifier)
    : _window(window), _next(next), _notifier(notifier) {}

void AttentionSink::emit(const std::string& event, const core::json& payload) noexcept {
    _next.emit(event, payload);
    if (event != "incoming") return;
    try {
        const QString body = offer_text(payload);
        QMetaObject::invokeMethod(this, [this, body] { ask_for_attention(body); }, Qt::QueuedConnection);
    } catch (...) {
        // An odd payload: the dialog still shows in the page.
    }
}

QString AttentionSink::offer_text(const core::json& p) {
    auto field = [&](const char* key) {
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
    if (!window || window->isActiveWindow()) return;
    QApplication::alert(window);
    _notifier.notify(QStringLiteral("Incoming transfer"), body, [guard = QPointer<QWidget>(window)] {
        if (!guard) return;
        guard->showNormal();
        guard->raise();
        guard->activateWindow();
    });
}

}  // namespace shell
