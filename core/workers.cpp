#include "core/workers.h"

#include <thread>

namespace core {

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() { wait_all(); }

void Workers::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(state_->m);
        ++state_->n;
    }
    // The thread keeps the counter alive itself, so its last step never touches a destroyed owner.
    try {
        std::thread([st = state_, fn = std::move(fn)]() mutable {
            fn();
            fn = nullptr;
            std::lock_guard lk(st->m);
            --st->n;
            st->cv.notify_all();
        }).detach();
    } catch (...) {
        // No thread could be made: the count goes back, so wait_all does not wait for it for ever.
        std::lock_guard lk(state_->m);
        --state_->n;
        state_->cv.notify_all();
        throw;
    }
}

void Workers::wait_all() {
    std::unique_lock lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->n == 0; });
}

int Workers::running() const {
    std::lock_guard lk(state_->m);
    return state_->n;
}

}  // namespace core
