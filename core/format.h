// Display formatting of byte counts, remaining times and progress lines.
#pragma once

#include <optional>
#include <string>

namespace core {

// Byte count in B, KB, MB, GB or TB (steps of 1024), one decimal above bytes.
std::string human(double n);

// "~12 sn", "~3 dk 4 sn", "~1 sa 2 dk"; "…" when absent, NaN or negative.
std::string fmt_eta(std::optional<double> seconds);

struct ProgressLine {
    std::string text;
    long long percent;
    double speed;
};

// `t0` is seconds since the epoch at which this run began; `base` the bytes in place at `t0`.
ProgressLine progress_line(double done, double size, double t0, double base = 0);

// Seconds since the Unix epoch, fractional.
double now_seconds();

}  // namespace core
