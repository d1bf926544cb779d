#include "core/format.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace core {

namespace {

// printf rounds the exact binary value to the requested digits, ties to even.
std::string printf_double(const char* format, double value) {
    std::array<char, 512> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), format, value);
    return std::string(buf.data(), static_cast<std::size_t>(std::clamp(n, 0, int(buf.size()) - 1)));
}

// Whole part of a value, printed without a sign for values between -1 and 0.
std::string whole(double value) { return printf_double("%.0f", std::trunc(value) + 0.0); }

}  // namespace

std::string human(double n) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    while (!(n < 1024) && unit + 1 < UNITS.size()) {
        n /= 1024;
        ++unit;
    }
    if (unit == 0) return whole(n) + " B";
    return printf_double("%.1f", n) + " " + UNITS[unit];
}

std::string fmt_eta(std::optional<double> seconds) {
    // An infinite time has no whole number of seconds; it reads as unknown like a missing one.
    if (!seconds || !(*seconds >= 0) || std::isinf(*seconds)) return "\u2026";
    const double s = std::floor(*seconds);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal added to a temporary string.
    std::string out = "~";
    if (s < 60) return out.append(whole(s)).append(" sn");
    if (s < 3600) return out.append(whole(s / 60)).append(" dk ").append(whole(std::fmod(s, 60))).append(" sn");
    return out.append(whole(s / 3600)).append(" sa ").append(whole(std::fmod(s, 3600) / 60)).append(" dk");
}

ProgressLine progress_line(double done, double size, double t0, double base) {
    const double elapsed = std::max(0.001, now_seconds() - t0);
    const double speed = std::max(0.0, done - base) / elapsed;
    // Out-of-range values would make the conversion undefined; they cannot come from byte counts.
    const double pct = std::floor(done * 100 / std::max(1.0, size));
    const long long percent = std::isfinite(pct) && std::abs(pct) < 9e18 ? static_cast<long long>(pct) : 0;
    std::optional<double> remaining;
    if (speed > 0) remaining = (size - done) / speed;
    const char* sep = "   \u00b7   ";
    std::string text = human(done) + " / " + human(size) + sep + human(speed) + "/s" + sep + "kalan " +
                       fmt_eta(remaining);
    return {std::move(text), percent, speed};
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace core
