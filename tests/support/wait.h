// Polls a condition until it holds or the time-out passes, instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace test {

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test
