/*
 * Desktop versions of the Dialogs hooks: each opens a modal Qt box or chooser over the given
 * parent, or hands a URL to the system handler, and returns what the user picked.
 */
#include "classic/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace classic {

void Dialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool Dialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName("ask_yes_no");
    // Any answer other than Yes, including closing the box, gives false.
    return box.exec() == QMessageBox::Yes;
}

QString Dialogs::open_file(QWidget* parent) { return QFileDialog::getOpenFileName(parent); }

QString Dialogs::choose_folder(QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, QString(), start);
}

// In StrictMode a malformed URL is left invalid rather than repaired.
bool Dialogs::open_url(const QString& url) { return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)); }

}  // namespace classic
