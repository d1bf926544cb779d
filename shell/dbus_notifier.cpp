/*
 * Sends desktop notifications through the freedesktop Notifications interface on the session bus,
 * keeping each returned notification id with its click handler. The service's ActionInvoked
 * signal, subscribed once in the constructor, finds the id, runs the handler for the default or
 * Show action and then forgets the id.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "shell/notifiers.h"

namespace shell {

namespace {

constexpr const char* NOTIFY_SERVICE = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

}  // namespace

DbusNotifier::DbusNotifier(QObject* parent) : QObject(parent) {
    // The signal arrives for every notification on the bus, so action_invoked ignores ids this
    // object did not create.
    QDBusConnection::sessionBus().connect(QString::fromLatin1(NOTIFY_SERVICE), QString::fromLatin1(NOTIFY_PATH),
                                          QString::fromLatin1(NOTIFY_SERVICE), QStringLiteral("ActionInvoked"), this,
                                          SLOT(action_invoked(uint, QString)));
}

void DbusNotifier::notify(const QString& title, const QString& body, std::function<void()> on_click) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(NOTIFY_SERVICE), QString::fromLatin1(NOTIFY_PATH),
                                                       QString::fromLatin1(NOTIFY_SERVICE), QStringLiteral("Notify"));
    // Notify arguments in order: application name, replaces-id 0 for a new notification, icon,
    // summary, body, actions as key and label pairs, no hints, and expiry -1 for the server's
    // default.
    call << QStringLiteral("Vantelo") << uint(0) << QStringLiteral("vantelo") << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << QVariantMap{} << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, on_click = std::move(on_click)] {
        // The id is stored only once the service answers, so a click handler is known only for a
        // notification that was actually created.
        const QDBusPendingReply<uint> reply = *watcher;
        // No notification service: the task bar's attention request is all the user gets.
        if (!reply.isError()) _clicks[reply.value()] = on_click;
        watcher->deleteLater();
    });
}

void DbusNotifier::action_invoked(uint id, const QString& action) {
    auto it = _clicks.find(id);
    if (it == _clicks.end()) return;
    if (action == QLatin1String("default") || action == QLatin1String("Show")) it->second();
    // Erased after one action, so a repeated signal for the same id does nothing.
    _clicks.erase(it);
}

}  // namespace shell
