// Small files written by helper threads: every byte lands where it was sent, a failure reaches the
// caller, and what was queued is written even when the caller gives up.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "core/file_io.h"
#include "core/write_pool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// "f7" and the like, built by appending: GCC 12 at -O3 falsely warns (-Wrestrict) about a literal
// put before a temporary string.
std::string numbered(const char* prefix, std::size_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

std::shared_ptr<const core::SafeDir> folder(const fs::path& p) {
    fs::create_directories(p);
    return std::make_shared<const core::SafeDir>(core::SafeDir::open(p));
}

// Files spread over folders, some new, some appended to, through a queue small enough to block.
TEST(WritePool, EveryFileArrivesWholeWhateverTheQueueHolds) {
    test::TempDir tmp;
    for (const std::size_t threads : {0, 1, 3}) {
        const fs::path root = tmp.path() / std::to_string(threads);
        std::map<std::string, std::string> expected;
        {
            core::WritePool pool(threads, 4096);
            for (int d = 0; d < 7; ++d) {
                const auto dir = folder(root / numbered("d", d));
                for (int f = 0; f < 60; ++f) {
                    const std::string rel = numbered("d", d) + "/f" + std::to_string(f);
                    std::string data = test::random_bytes(static_cast<std::size_t>(f * 37), d * 100 + f);
                    if (f % 10 == 9) {  // a file already partly there is appended to
                        test::write_file(root / rel, "held:");
                        expected[rel] = "held:" + data;
                        pool.write(dir, numbered("f", f), true, std::move(data));
                    } else {
                        expected[rel] = data;
                        pool.write(dir, numbered("f", f), false, std::move(data));
                    }
                }
            }
            pool.finish();
        }
        EXPECT_EQ(test::tree(root), expected) << threads << " threads";
    }
}

TEST(WritePool, AFailedWriteReachesTheCaller) {
    test::TempDir tmp;
    const auto dir = folder(tmp.path() / "in");
#ifdef _WIN32
    // This standard library makes no links here; a folder at the name refuses the write as well.
    fs::create_directories(tmp.path() / "in" / "trap");
#else
    fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "in" / "trap");
#endif
    core::WritePool pool(2, 1 << 20);
    pool.write(dir, "trap", false, "x");
    try {
        for (int i = 0; i < 1000; ++i) pool.write(dir, numbered("f", i), false, "y");
        pool.finish();
        ADD_FAILURE() << "a write through a link went unreported";
    } catch (const core::EntryRefused& e) {
        EXPECT_NE(std::string(e.what()).find("trap"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
    EXPECT_THROW(pool.finish(), core::EntryRefused);  // and stays reported
}

// Descriptors (on Windows, handles) this process has open now.
std::size_t open_descriptors() {
#ifdef _WIN32
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
#else
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
#endif
}

// Only a regular file with a single link is written to: a pipe would block the writer for ever, a
// hard link would put the data in a file elsewhere too (and emptying it would destroy that file).
TEST(OutFile, RefusesAnythingButARegularFileWithOneLinkWithoutBlocking) {
    test::TempDir tmp;
    const fs::path in = tmp.path() / "in";
    fs::create_directories(in);
    test::write_file(tmp.path() / "victim", "precious");
    fs::create_hard_link(tmp.path() / "victim", in / "linked");
    fs::create_directories(in / "folder");
#ifndef _WIN32  // Windows has no named pipes or local sockets in a folder
    ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0644), 0);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (in / "sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
#endif
    const core::SafeDir dir = core::SafeDir::open(in);

    struct Case {
        const char* name;
        const char* refusal;
    } cases[] = {{"linked", "Refused a file with other hard links"},
                 {"folder", "Refused a folder"},
#ifndef _WIN32
                 {"pipe", "Refused a pipe"},
                 {"sock", "Refused a special file"}
#endif
    };
    for (const auto& c : cases) {
        EXPECT_THROW(
            {
                try {
                    dir.file_size(c.name);
                } catch (const core::EntryRefused& e) {
                    EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
                    throw;
                }
            },
            core::EntryRefused)
            << c.name;
        for (const bool append : {false, true}) {
            auto opening = std::async(std::launch::async, [&] { core::OutFile out(dir, c.name, append); });
            if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << c.name << " blocked the writer";
#ifndef _WIN32
                ::close(::open((in / "pipe").c_str(), O_RDONLY | O_NONBLOCK));  // lets it go
#endif
            }
            try {
                opening.get();
                ADD_FAILURE() << c.name << " was opened for writing";
            } catch (const core::EntryRefused& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_EQ(test::read_file(tmp.path() / "victim"), "precious");
#ifndef _WIN32
    ::close(listening);
#endif
}

// Each folder the queue holds open costs part of its budget, so files spread over thousands of
// folders hold a few descriptors, not one each.
TEST(WritePool, FoldersHeldOpenStayWithinTheBudget) {
    test::TempDir tmp;
    constexpr std::size_t FOLDERS_IN_BUDGET = 8;
    const std::size_t before = open_descriptors();
    std::size_t peak = 0;
    {
        core::WritePool pool(2, FOLDERS_IN_BUDGET * core::WritePool::FOLDER_COST);
        for (int i = 0; i < 600; ++i) {
            pool.write(folder(tmp.path() / numbered("d", i)), "f", false, "data");
            peak = std::max(peak, open_descriptors() - before);
        }
        pool.finish();
    }
    // The queue's folders, plus a file being written by each helper.
    EXPECT_LE(peak, FOLDERS_IN_BUDGET + 2);
    EXPECT_EQ(open_descriptors(), before);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(test::read_file(tmp.path() / numbered("d", i) / "f"), "data");
}

// A connection that breaks leaves the files it delivered whole on disk, for the resume to find.
TEST(WritePool, WhatWasQueuedIsWrittenWhenTheCallerGivesUp) {
    test::TempDir tmp;
    const auto dir = folder(tmp.path());
    {
        core::WritePool pool(2, 1 << 20);
        for (int i = 0; i < 100; ++i) pool.write(dir, numbered("f", i), false, std::string(100, 'a' + i % 26));
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(test::read_file(tmp.path() / numbered("f", i)), std::string(100, 'a' + i % 26));
}

}  // namespace
