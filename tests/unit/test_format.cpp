// Display formatting: byte counts, remaining times and the classic window's progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "core/format.h"

namespace {

// Byte strings for the separator between progress fields and for the unknown-time mark.
const std::string SEP = "   \xc2\xb7   ";
const std::string ELLIPSIS = "\xe2\x80\xa6";

TEST(Format, Human) {
    // Below 1024 the count is truncated to whole bytes (1023.9 gives 1023). Above that, each step
    // of 1024 moves up one unit, shown with one decimal. A value stays in its unit until it
    // reaches 1024 of it, so 1048575 shows as 1024.0 KB. TB is the last unit, so 5.5 * 2^50 gives
    // 5632.0 TB.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B"},
        {0.7, "0 B"},
        {1023, "1023 B"},
        {1023.9, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // 1.75: the tie goes to the even digit
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776, "1.0 TB"},
        {1125899906842624, "1024.0 TB"},
        {5.5 * 1125899906842624, "5632.0 TB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(core::human(n), want) << n;
}

TEST(Format, Eta) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Seconds are truncated (59.99 gives 59), and units switch at 60 and 3600. Hours have no cap:
    // 90061 = 25*3600 + 60 + 1 gives 25 sa 1 dk.
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, ELLIPSIS},
        {nan, ELLIPSIS},
        {-1, ELLIPSIS},
        {0, "~0 sn"},
        {59, "~59 sn"},
        {59.99, "~59 sn"},
        {60, "~1 dk 0 sn"},
        {3599, "~59 dk 59 sn"},
        {3600, "~1 sa 0 dk"},
        {90061, "~25 sa 1 dk"},
        {3600.0 * 1000000 + 120, "~1000000 sa 2 dk"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(core::fmt_eta(s), want) << (s ? *s : -99);
}

TEST(Format, ProgressLineOfARunningTransfer) {
    const auto p = core::progress_line(1048576, 10485760, core::now_seconds() - 2);
    // 1 MiB in 2 s is 524288 B/s, shown as 512.0 KB/s; the remaining 9 MiB at that speed take 18
    // s.
    EXPECT_EQ(p.text, "1.0 MB / 10.0 MB" + SEP + "512.0 KB/s" + SEP + "kalan ~18 sn");
    EXPECT_EQ(p.percent, 10);
    // The 1% tolerance is there because the clock moves between computing the start time and the
    // call reading it.
    EXPECT_NEAR(p.speed, 524288.0, 524288.0 * 0.01);
}

TEST(Format, ProgressLineAtItsStart) {
    // No time has passed: the elapsed time counts as 1 ms, and bytes held before the run are no speed.
    const double later = core::now_seconds() + 100;
    const auto resumed = core::progress_line(2048, 4096, later, 1024);
    // (2048 - 1024) bytes over 1 ms gives 1024000 B/s.
    EXPECT_DOUBLE_EQ(resumed.speed, 1024000.0);
    EXPECT_EQ(resumed.percent, 50);

    const auto idle = core::progress_line(1024, 4096, later, 1024);
    EXPECT_EQ(idle.speed, 0.0);
    EXPECT_EQ(idle.text, "1.0 KB / 4.0 KB" + SEP + "0 B/s" + SEP + "kalan " + ELLIPSIS);
}

TEST(Format, ProgressPercentIsFlooredAndUncapped) {
    const double t0 = core::now_seconds();
    EXPECT_EQ(core::progress_line(999, 1000, t0).percent, 99);
    EXPECT_EQ(core::progress_line(200, 100, t0).percent, 200);
    EXPECT_EQ(core::progress_line(5, 0, t0).percent, 500);  // a size of 0 counts as 1
}

TEST(Format, NowSecondsIsUnixTime) {
    const double now = core::now_seconds();
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
