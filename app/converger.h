// Brings something that lives outside its owner's lock (a server, a socket) to the latest wanted
// state, one thread at a time, without holding the lock while it works: a thread that finds another
// one converging leaves its change to that one, which runs once more. Used under the owner's one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace app {

class Converger {
public:
    // Called with the owner's lock held in `lk` after the wanted state changed. Runs `step(lk)` until
    // no change came in meanwhile, unless another thread is doing so already. `step` is entered and
    // left with `lk` held and may release it while it works; a failure it lets out ends this run
    // (the next change runs again) and goes on to the caller.
    template <class Step>
    void run(std::unique_lock<std::mutex>& lk, Step&& step) {
        ++changes_;
        if (busy_) return;
        busy_ = true;
        try {
            for (std::uint64_t seen = 0; seen != changes_;) {
                seen = changes_;
                step(lk);
            }
        } catch (...) {
            if (!lk.owns_lock()) lk.lock();
            done();
            throw;
        }
        done();
    }

    // Waits, with the owner's lock held in `lk`, until no thread is converging.
    void wait_idle(std::unique_lock<std::mutex>& lk) {
        idle_.wait(lk, [this] { return !busy_; });
    }

private:
    void done() {
        busy_ = false;
        idle_.notify_all();
    }

    std::uint64_t changes_ = 0;
    bool busy_ = false;
    std::condition_variable idle_;
};

}  // namespace app
