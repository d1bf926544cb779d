#include "shell/single_instance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "core/data_dir.h"
#include "platform/user.h"
#ifndef Q_OS_WIN
#include "platform/private_folder.h"
#endif

namespace shell {

namespace fs = std::filesystem;

namespace {

// Arguments of a launch are a few links or paths; anything larger is not ours.
constexpr qint64 MAX_MESSAGE = 64 * 1024;
constexpr int READ_LIMIT_MS = 3000;

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), _server(new QLocalServer(this)) {
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::take_connection);
}

QString SingleInstance::socket_name() {
#ifdef Q_OS_WIN
    // A named pipe: one namespace for the whole machine, so the name carries the user's SID. The
    // pipe admits this user only (UserAccessOption); a name another user took first is refused by
    // hand_over's check of the user at the other end.
    return QStringLiteral("vantelo-window-") + QString::fromStdString(platform::user_id());
#else
    // The session's own runtime folder where there is one (only its user can enter it), so each
    // session has its own window.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && platform::is_private_folder(QFile::encodeName(runtime).toStdString()))
        return QDir(runtime).filePath(QStringLiteral("vantelo.window"));
    // Otherwise a private folder of this user's in the shared temporary folder, where anyone may take
    // a name first; when another user holds that name, one in the data folder.
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) candidates.push_back(tmp / ("vantelo-" + platform::user_id()));
    candidates.push_back(core::app_data_dir() / "window");
    const auto folder = platform::first_private_folder(candidates);
    return folder ? QFile::decodeName((*folder / "window").c_str()) : QString();
#endif
}

bool SingleInstance::hand_over(const QString& name, const QStringList& args, int timeout_ms) {
    if (name.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeout_ms)) return false;
    // Links carry addresses and PINs: never to a window of another user's.
    if (!platform::peer_is_same_user(socket.socketDescriptor())) return false;
    // One line of JSON: a list of texts.
    socket.write(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeout_ms)) return false;
    // The running window confirms with one byte once it has the arguments.
    return socket.waitForReadyRead(timeout_ms) && socket.read(1) == "1";
}

bool SingleInstance::listen(const QString& name, std::function<void(const QStringList&)> on_args) {
    _on_args = std::move(on_args);
    if (name.isEmpty()) return false;
    if (_server->listen(name)) return true;
    // A socket left by a window that ended without closing it, or another user's: no window of
    // this user's answers there.
    if (hand_over(name, {}, 500)) return false;
    QLocalServer::removeServer(name);
    return _server->listen(name);
}

void SingleInstance::take_connection() {
    while (QLocalSocket* raw = _server->nextPendingConnection()) {
        if (!platform::peer_is_same_user(raw->socketDescriptor())) {
            // Another user's launch cannot make this window open anything.
            qWarning("Vantelo: refused a local connection from another user");
            raw->abort();
            raw->deleteLater();
            continue;
        }
        QPointer<QLocalSocket> socket(raw);
        auto buffer = std::make_shared<QByteArray>();
        connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
        QTimer::singleShot(READ_LIMIT_MS, raw, [socket] {
            if (socket) socket->abort();  // a peer that never finishes is not waited for
        });
        connect(raw, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            if (!socket) return;
            buffer->append(socket->readAll());
            if (buffer->size() > MAX_MESSAGE) return socket->abort();
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) return;  // more to come
            const QJsonDocument doc = QJsonDocument::fromJson(buffer->left(end));
            if (!doc.isArray()) return socket->abort();
            QStringList args;
            for (const QJsonValue& v : doc.array())
                if (v.isString()) args.push_back(v.toString());
            socket->write("1");
            socket->flush();
            socket->disconnectFromServer();
            if (_on_args) _on_args(args);
        });
    }
}

}  // namespace shell
