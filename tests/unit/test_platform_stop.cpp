// Stop requests handed to a listener: each kind of request from outside, and one from inside, reaches
// it once; a listener that failed to hand one on still hears the next; only one listens at a time;
// and when it goes, the process takes the requests as it did before.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include "platform/stop.h"

namespace {

using namespace std::chrono_literals;

// Counts the requests handed on; the first one, when asked, fails to be handed on.
class Heard {
public:
    explicit Heard(bool fail_first = false) : _fail_first(fail_first) {}

    void operator()() {
        std::lock_guard lk(_lock);
        ++_count;
        _cv.notify_all();
        if (_fail_first && _count == 1) throw std::runtime_error("the event loop is gone");
    }

    // Waits (at most a generous while, not a measure of speed) until `n` requests were heard.
    bool reached(int n) {
        std::unique_lock lk(_lock);
        return _cv.wait_for(lk, 20s, [&] { return _count >= n; }) && _count == n;
    }

private:
    std::mutex _lock;
    std::condition_variable _cv;
    int _count = 0;
    bool _fail_first;
};

TEST(StopListener, EachRequestReachesItOnceEvenAfterOneFailedToBeHandedOn) {
    struct Request {
        const char* what;
        void (*send)();
    };
    const Request requests[] = {
#ifdef _WIN32
        {"Ctrl-C", [] { GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); }},
        {"Ctrl-Break", [] { GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0); }},
#else
        {"Ctrl-C", [] { ::kill(::getpid(), SIGINT); }},
        {"termination", [] { ::kill(::getpid(), SIGTERM); }},
        {"hang-up", [] { ::kill(::getpid(), SIGHUP); }},
        {"quit", [] { ::kill(::getpid(), SIGQUIT); }},
#endif
        {"from inside", platform::request_stop},
    };
#ifdef _WIN32
    // A console of this process's own: an event goes to every process that shares the console.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
#endif
    Heard heard(true);
    const platform::StopListener listener([&] { heard(); });
    int sent = 0;
    for (const auto& r : requests) {
        r.send();
        EXPECT_TRUE(heard.reached(++sent)) << r.what;
    }
}

TEST(StopListener, OneListensAtATime) {
    Heard first, second;
    {
        const platform::StopListener listener([&] { first(); });
        EXPECT_THROW(platform::StopListener([&] { second(); }), std::logic_error);
        platform::request_stop();
        EXPECT_TRUE(first.reached(1));
    }
    const platform::StopListener later([&] { second(); });
    platform::request_stop();
    EXPECT_TRUE(second.reached(1));
    EXPECT_TRUE(first.reached(1));  // the one that went hears no more
}

// POSIX only: Windows' default answer to a console event ends the process, and a death test's child
// shares the console with this process, which the event would end too.
#ifndef _WIN32
TEST(StopListener, WhenItGoesTheEarlierHandlingReturns) {
    // Hang-ups ignored before: ignored again after.
    struct sigaction ignore {}, before {}, after {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    { const platform::StopListener listener([] {}); }
    ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);

    // Termination ends the process again, as it does by default.
    EXPECT_EXIT(
        {
            { const platform::StopListener listener([] {}); }
            ::kill(::getpid(), SIGTERM);  // delivered before kill returns
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}
#endif

}  // namespace
