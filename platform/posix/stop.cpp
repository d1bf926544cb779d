#include "platform/stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
    return set;
}

// The listener's pipe, written by the handler: the only state a signal handler may touch.
std::atomic<int> notice_fd{-1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(notice_fd.load(), &byte, 1);
    errno = saved;
}

}  // namespace

void catch_stop_requests() {
    // The signals are taken by sigwait; every thread started from here inherits the block. A shell
    // starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
    for (int sig : STOP_SIGNALS) std::signal(sig, SIG_DFL);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop() {
    const sigset_t set = stop_signals();
    int sig = 0;
    sigwait(&set, &sig);
}

void request_stop() { ::kill(::getpid(), SIGTERM); }

struct StopListener::State {
    int pipe[2] = {-1, -1};
    struct sigaction earlier[std::size(STOP_SIGNALS)] = {};
    std::thread thread;
};

StopListener::StopListener(std::function<void()> on_stop) : _state(std::make_unique<State>()) {
    State& st = *_state;
    if (::pipe2(st.pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "stop listener");
    // A flood of signals fills the pipe at worst; the handler never blocks.
    ::fcntl(st.pipe[1], F_SETFL, O_NONBLOCK);
    int expected = -1;
    if (!notice_fd.compare_exchange_strong(expected, st.pipe[1])) {
        ::close(st.pipe[0]);
        ::close(st.pipe[1]);
        throw std::logic_error("a stop listener is already listening");
    }
    try {
        st.thread = std::thread([fd = st.pipe[0], on_stop = std::move(on_stop)] {
            char byte;
            for (;;) {
                const ssize_t n = ::read(fd, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;  // the listener has gone
                try {
                    on_stop();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "vantelo: a stop request was not handed on: %s\n", e.what());
                }
            }
        });
    } catch (...) {
        notice_fd.store(-1);
        ::close(st.pipe[0]);
        ::close(st.pipe[1]);
        throw;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &sa, &st.earlier[i]);
}

StopListener::~StopListener() {
    State& st = *_state;
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &st.earlier[i], nullptr);
    notice_fd.store(-1);
    ::close(st.pipe[1]);  // the thread reads what is left, then the end
    st.thread.join();
    ::close(st.pipe[0]);
}

}  // namespace platform
