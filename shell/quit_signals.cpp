/*
 * Turns SIGINT and SIGTERM into a quit of the Qt loop. The handler writes one byte into one end of
 * a socket pair, and a QSocketNotifier on the other end reads it on the GUI thread and calls
 * QCoreApplication::quit.
 */
#include "shell/quit_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace shell {

namespace {

// Index 0 is written by the signal handler, index 1 is watched by the notifier; both stay -1 until
// socketpair succeeds.
int wake_fds[2] = {-1, -1};

// Only async-signal-safe work here: one byte down a socket that the event loop watches.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_fds[0], &byte, 1);
}

}  // namespace

bool quit_on_signals(QObject* parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_fds) != 0) return false;
    auto* notifier = new QSocketNotifier(wake_fds[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte;
        // Draining the byte stops the notifier from firing again for the same signal.
        [[maybe_unused]] auto n = ::read(wake_fds[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals restart instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace shell
