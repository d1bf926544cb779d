// SIGINT and SIGTERM close the window the same way the user does, so the shutdown steps run.
#pragma once

#include <QObject>

namespace shell {

// Installs the handlers; the signals then make `QCoreApplication::quit()` run on the GUI thread.
// Returns false when they could not be installed (the default handling stays).
bool quit_on_signals(QObject* parent);

}  // namespace shell
