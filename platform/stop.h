// Stop requests to the command line and the window: Ctrl-C, termination and hang-up (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; on Windows Ctrl-C, Ctrl-Break and closing the console window), and a request from inside.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Takes over the stop requests so that wait_for_stop receives them instead of the process dying.
// Called once, before any thread starts (threads started later inherit the arrangement).
void catch_stop_requests();

// Blocks until a stop request arrives.
void wait_for_stop();

// Delivers a stop request to this process, as if from outside.
void request_stop();

// The same stop requests handed to `on_stop` while this object lives, for a program whose threads
// cannot all be started after catch_stop_requests: the window's toolkit starts its own, and the
// children they start would inherit blocked signals. Each thread's signals stay as they are; the
// requests are caught by handlers and passed on from a thread of the listener's own (on Windows,
// from the system's console thread, or request_stop's caller). `on_stop` only hands the request on,
// such as to an event loop. One listener at a time; when it goes, the earlier handling returns.
class StopListener {
public:
    explicit StopListener(std::function<void()> on_stop);
    ~StopListener();
    StopListener(const StopListener&) = delete;
    StopListener& operator=(const StopListener&) = delete;

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace platform
