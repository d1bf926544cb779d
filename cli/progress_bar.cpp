/*
 * Draws one progress line that is rewritten in place: update builds a 24-cell bar with percentage,
 * sizes, speed, time left and name, and finish_line closes it with a line break. Both hold the
 * same mutex, and drawn_ tells finish_line whether a line is open.
 */
#include "cli/progress_bar.h"

#include <optional>

#include "core/format.h"
#include "core/text.h"
#include "platform/terminal.h"

namespace cli {

ProgressBar::ProgressBar(std::FILE* out) : out_(out), enabled_(platform::is_terminal(out)) {}

void ProgressBar::update(const std::string& name, std::int64_t done, std::int64_t size, double speed,
                         double eta_or_neg) {
    if (!enabled_) return;
    std::lock_guard lk(m_);
    const auto now = std::chrono::steady_clock::now();
    const bool complete = done >= size;
    // The first drawing and a complete transfer always draw, so 100% is never skipped by the
    // throttle.
    if (drawn_ && !complete && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    constexpr int WIDTH = 24;
    // For done 30 of size 120, frac is 0.25 and 6 cells fill; a size of 0 or less shows a full
    // bar.
    const double frac = size > 0 ? std::min(1.0, double(done) / double(size)) : 1.0;
    const int filled = static_cast<int>(frac * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(WIDTH - filled), '-');
    std::optional<double> eta;
    if (eta_or_neg >= 0) eta = eta_or_neg;
    const std::string safe = core::visible_text(name);
    // Cuts by bytes: a name over 40 bytes keeps its last 39 after the ellipsis, so its ending
    // stays in view.
    std::string shown = safe.size() > 40 ? "…" + safe.substr(safe.size() - 39) : safe;
    std::fprintf(out_, "\r\033[K[%s] %3d%%  %s / %s  %s/s  kalan %s  %s", bar.c_str(), int(frac * 100),
                 core::human(double(done)).c_str(), core::human(double(size)).c_str(), core::human(speed).c_str(),
                 core::fmt_eta(eta).c_str(), shown.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::finish_line() {
    std::lock_guard lk(m_);
    if (drawn_) std::fputc('\n', out_);
    drawn_ = false;
    std::fflush(out_);
}

}  // namespace cli
