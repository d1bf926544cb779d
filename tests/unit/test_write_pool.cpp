// Small files written by helper threads: every byte lands where it was sent, a failure reaches the
// caller, and what was queued is written even when the caller gives up.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/file_io.h"
#include "core/write_pool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
                const auto dir = folder(root / ("d" + std::to_string(d)));
                for (int f = 0; f < 60; ++f) {
                    const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
                    std::string data = test::random_bytes(static_cast<std::size_t>(f * 37), d * 100 + f);
                    if (f % 10 == 9) {  // a file already partly there is appended to
                        test::write_file(root / rel, "held:");
                        expected[rel] = "held:" + data;
                        pool.write(dir, "f" + std::to_string(f), true, std::move(data));
                    } else {
                        expected[rel] = data;
                        pool.write(dir, "f" + std::to_string(f), false, std::move(data));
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
    fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "in" / "trap");
    core::WritePool pool(2, 1 << 20);
    pool.write(dir, "trap", false, "x");
    try {
        for (int i = 0; i < 1000; ++i) pool.write(dir, "f" + std::to_string(i), false, "y");
        pool.finish();
        ADD_FAILURE() << "a write through a link went unreported";
    } catch (const core::LinkRefused& e) {
        EXPECT_NE(std::string(e.what()).find("trap"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
    EXPECT_THROW(pool.finish(), core::LinkRefused);  // and stays reported
}

// A connection that breaks leaves the files it delivered whole on disk, for the resume to find.
TEST(WritePool, WhatWasQueuedIsWrittenWhenTheCallerGivesUp) {
    test::TempDir tmp;
    const auto dir = folder(tmp.path());
    {
        core::WritePool pool(2, 1 << 20);
        for (int i = 0; i < 100; ++i) pool.write(dir, "f" + std::to_string(i), false, std::string(100, 'a' + i % 26));
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(test::read_file(tmp.path() / ("f" + std::to_string(i))), std::string(100, 'a' + i % 26));
}

}  // namespace
