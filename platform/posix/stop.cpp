#include "platform/stop.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace platform {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void catch_stop_requests() {
    // The signals are taken by sigwait; every thread started from here inherits the block. A shell
    // starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop() {
    const sigset_t set = stop_signals();
    int sig = 0;
    sigwait(&set, &sig);
}

void request_stop() { ::kill(::getpid(), SIGTERM); }

}  // namespace platform
