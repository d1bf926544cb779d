// Runs a step when the scope ends, however it ends (releasing a claim, closing a socket).
#pragma once

#include <functional>
#include <utility>

namespace core {

class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ScopeExit() {
        if (fn_) fn_();
    }
    // Runs the step now instead of at the end (once only).
    void now() {
        if (auto fn = std::exchange(fn_, nullptr)) fn();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> fn_;
};

}  // namespace core
