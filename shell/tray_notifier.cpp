#include <QApplication>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <utility>

#include "shell/notifiers.h"

namespace shell {

TrayNotifier::TrayNotifier(QObject* parent) : QObject(parent), _tray(new QSystemTrayIcon(this)) {
    _tray->setToolTip(QStringLiteral("Vantelo"));
    connect(_tray, &QSystemTrayIcon::messageClicked, this, [this] {
        _tray->hide();
        if (auto on_click = std::exchange(_on_click, nullptr)) on_click();
    });
}

void TrayNotifier::notify(const QString& title, const QString& body, std::function<void()> on_click) {
    // No tray: the task bar's attention request is all the user gets.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    _on_click = std::move(on_click);
    _tray->setIcon(QApplication::windowIcon());
    _tray->show();
    // The body is written for notification services that read markup; the tray shows plain text.
    _tray->showMessage(title, QTextDocumentFragment::fromHtml(body).toPlainText(), QSystemTrayIcon::Information);
}

}  // namespace shell
