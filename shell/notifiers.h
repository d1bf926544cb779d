// The desktop's notifications: freedesktop notifications over the session bus where the desktop
// speaks D-Bus (Linux, the BSDs), the tray's messages elsewhere (Windows, macOS). SystemNotifier is
// the one this build uses.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>

#include "shell/attention.h"

class QSystemTrayIcon;

namespace shell {

#ifdef VANTELO_DBUS
// Asynchronous, so a slow or missing notification service never holds up the window.
class DbusNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    explicit DbusNotifier(QObject* parent = nullptr);
    void notify(const QString& title, const QString& body, std::function<void()> on_click) override;

private:
    Q_SLOT void action_invoked(uint id, const QString& action);
    std::map<uint, std::function<void()>> _clicks;
};
#endif

// A message from the application's tray icon, shown while one is needed. The tray shows one message
// at a time, so a click answers the latest.
class TrayNotifier : public QObject, public Notifier {
public:
    explicit TrayNotifier(QObject* parent = nullptr);
    void notify(const QString& title, const QString& body, std::function<void()> on_click) override;

private:
    QSystemTrayIcon* _tray;
    std::function<void()> _on_click;
};

#ifdef VANTELO_DBUS
using SystemNotifier = DbusNotifier;
#else
using SystemNotifier = TrayNotifier;
#endif

}  // namespace shell
