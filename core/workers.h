// Background threads owned by an object (the engine, a window): started detached, counted, and
// waited for when that object goes away, so no thread outlives the object it works on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

class Workers {
public:
    Workers();
    ~Workers();  // waits for every thread

    // Runs `fn` on a new thread; `fn` must catch its own failures. Throws std::system_error when no
    // thread can be made, leaving the count as it was.
    void spawn(std::function<void()> fn);

    // Blocks until no thread runs.
    void wait_all();

    int running() const;

private:
    struct State {
        mutable std::mutex m;
        std::condition_variable cv;
        int n = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace core
