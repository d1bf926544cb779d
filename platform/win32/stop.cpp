#include "platform/stop.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "platform/win32/win32.h"

namespace platform {

namespace {

std::mutex stop_lock;
std::condition_variable stop_cv;
bool stopped = false;
std::function<void()> listener;  // a StopListener's, while it lives

void stop() {
    std::function<void()> on_stop;
    {
        std::lock_guard lk(stop_lock);
        stopped = true;
        stop_cv.notify_all();
        on_stop = listener;
    }
    if (!on_stop) return;
    try {
        on_stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantelo: a stop request was not handed on: %s\n", e.what());
    }
}

// Runs on a thread of its own. Closing the console ends the process when the handler returns, so it
// waits (Windows allows a few seconds) for the stop to finish.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: case CTRL_BREAK_EVENT:
            stop();
            return TRUE;
        case CTRL_CLOSE_EVENT: case CTRL_LOGOFF_EVENT: case CTRL_SHUTDOWN_EVENT:
            stop();
            Sleep(5000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void catch_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void wait_for_stop() {
    std::unique_lock lk(stop_lock);
    stop_cv.wait(lk, [] { return stopped; });
}

void request_stop() { stop(); }

struct StopListener::State {};

StopListener::StopListener(std::function<void()> on_stop) : _state(std::make_unique<State>()) {
    {
        std::lock_guard lk(stop_lock);
        if (listener) throw std::logic_error("a stop listener is already listening");
        listener = std::move(on_stop);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopListener::~StopListener() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lk(stop_lock);
    listener = nullptr;
}

}  // namespace platform
