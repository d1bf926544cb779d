// Child processes through the platform layer, with a small program of the tests' own as the child
// (tests/support/child_program.cpp): the same cases on Linux and, under Wine, on Windows.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

std::filesystem::path program() { return platform::executable_dir() / TEST_CHILD_NAME; }

// Gone: not running, or (Linux) only its exit status left for a parent that may never collect it.
bool gone(int pid) {
#ifdef __linux__
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (stat >> id >> name >> state && state == "Z") return true;
#endif
    return !platform::process_alive(pid);
}

std::vector<std::string> all_lines(ChildProcess& c) {
    std::vector<std::string> lines;
    for (std::string l; c.output()->read_line(l);) lines.push_back(l);
    return lines;
}

std::string first_line(ChildProcess& c) {
    std::string l;
    EXPECT_TRUE(c.output()->read_line(l));
    return l;
}

TEST(ChildProcess, ArgumentsArriveExactlyAndBothStreamsAreReadInLines) {
    // Blanks, quotes and backslashes in the places where a Windows command line treats them
    // specially, an empty argument and Turkish letters.
    const std::vector<std::string> args = {"echo", "plain", "with space", "quote\"inside", "trailing\\",
                                           "back\\\\slash\\\" mixed", "", "ğüşıöçĞÜŞİÖÇ", "tab\there", "\"quoted\""};
    ChildProcess c(program(), args, ChildProcess::Output::capture);
    EXPECT_EQ(all_lines(c), std::vector<std::string>(args.begin() + 1, args.end()));
    c.wait();
    EXPECT_FALSE(c.running());
}

TEST(ChildProcess, AnEndRequestStopsTheChild) {
    ChildProcess c(program(), {"sleep"}, ChildProcess::Output::capture);
    const int pid = std::stoi(first_line(c));
    EXPECT_EQ(pid, c.id());
    EXPECT_TRUE(c.running());
    c.request_end();
    EXPECT_TRUE(test::wait_for([&] { return !c.running(); }, 10s));
    c.wait();
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, TheChildEndsWhenItsParentIsKilled) {
    ChildProcess parent(program(), {"parent", platform::utf8_of(program())}, ChildProcess::Output::capture);
    const std::string line = first_line(parent);
    ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
    const int child = std::stoi(line.substr(6));
    ASSERT_FALSE(gone(child));
    // The parent alone, with no chance to end its child itself.
    platform::end_process_group(parent.id(), 0);
    EXPECT_TRUE(test::wait_for([&] { return gone(child); }, 10s)) << "the child outlived its parent";
}

TEST(ChildProcess, AChildKeepsNoSocketOfOursOpen) {
    auto listener = std::make_unique<net::Listener>(net::Listener::open("127.0.0.1", 0, 4));
    const int port = listener->port();
    ChildProcess c(program(), {"sleep"}, ChildProcess::Output::capture);
    first_line(c);
    listener.reset();
    // An inherited listening socket would still accept.
    EXPECT_THROW(net::Socket::connect("127.0.0.1", port, 10s), net::ConnectError);
    c.kill();
    c.wait();
}

TEST(ChildProcess, WhatCannotBeStartedFailsWithTheSystemsReason) {
    EXPECT_THROW(ChildProcess(program().parent_path() / "no-such-program", {}, ChildProcess::Output::discard),
                 std::system_error);
}

TEST(ChildProcess, TheSearchPathFindsProgramsByTheirBareName) {
#ifdef _WIN32
    const char* present = "cmd";
#else
    const char* present = "sh";
#endif
    EXPECT_FALSE(platform::find_on_search_path(present).empty());
    EXPECT_TRUE(platform::find_on_search_path("vantelo-no-such-program").empty());
}

// A thread's thread_local objects are whole when their destructors run as the thread ends (MinGW's
// emulated TLS frees their storage first unless the platform layer orders its keys).
std::atomic<std::uint64_t> seen_at_thread_end{0};
struct Marked {
    std::uint64_t mark = 0x5a5a'1234'5678'a5a5;
    ~Marked() { seen_at_thread_end = mark; }
};

TEST(ThreadEnd, AThreadLocalObjectIsWholeWhenItsDestructorRuns) {
    for (int round = 0; round < 3; ++round) {
        seen_at_thread_end = 0;
        std::thread([] {
            thread_local Marked m;
            EXPECT_NE(m.mark, 0u);
        }).join();
        EXPECT_EQ(seen_at_thread_end.load(), 0x5a5a'1234'5678'a5a5u) << "round " << round;
    }
}

}  // namespace
