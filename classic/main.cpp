// vantelo-classic: the older native window, a program of its own.
#include <QApplication>
#include <QWidget>

#include "classic/app.h"
#include "classic/dialogs.h"
#include "net/socket.h"

int main(int argc, char** argv) {
    net::raise_descriptor_limit();
    QApplication qt(argc, argv);
    QApplication::setApplicationName("vantelo-classic");
    QWidget window;
    classic::Dialogs dialogs;
    classic::App app(&window, dialogs);
    window.show();
    return QApplication::exec();
}
