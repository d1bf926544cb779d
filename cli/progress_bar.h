// One progress line on the terminal, redrawn in place at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cli {

class ProgressBar {
public:
    // Draws only on a terminal: in a log file the redraws would be noise.
    explicit ProgressBar(std::FILE* out);

    // Redraws when 100 ms have passed since the last drawing, or when the transfer is complete.
    void update(const std::string& name, std::int64_t done, std::int64_t size, double speed, double eta_or_neg);

    // Ends the line in progress so that the next message starts on a line of its own.
    void finish_line();

private:
    std::FILE* out_;
    bool enabled_;
    std::mutex m_;
    std::chrono::steady_clock::time_point last_{};
    bool drawn_ = false;
};

}  // namespace cli
