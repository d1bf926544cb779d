// One window per user: a later launch hands its arguments (such as a vantelo:// link) to the
// running window over a local socket that only this user can open, and exits.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class QLocalServer;

namespace shell {

class SingleInstance : public QObject {
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // This session's socket name.
    static QString socket_name();

    // Hands `args` to the running instance; true once it has confirmed taking them.
    static bool hand_over(const QString& name, const QStringList& args, int timeout_ms = 3000);

    // Becomes the running instance: each later launch's arguments go to `on_args` on this
    // object's thread. False when the name cannot be taken.
    bool listen(const QString& name, std::function<void(const QStringList&)> on_args);

private:
    void take_connection();

    QLocalServer* _server;
    std::function<void(const QStringList&)> _on_args;
};

}  // namespace shell
