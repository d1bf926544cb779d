/*
 * Passes each event to the sink set at the moment of the call and drops it when none is set;
 * progress does its arithmetic only when a sink is there to take it.
 */
#include "app/events.h"

#include <algorithm>

#include "core/format.h"

namespace app {

void Events::emit(const std::string& event, const json& payload) noexcept {
    EventSink* sink = sink_.load();
    if (!sink) return;
    sink->emit(event, payload);
}

void Events::progress(const std::string& event, const std::string& name, std::int64_t done, std::int64_t size,
                      std::int64_t base, double t0, std::int64_t id) noexcept {
    EventSink* sink = sink_.load();
    if (!sink) return;
    // Elapsed time is floored at a millisecond and size at 1, so neither divides by zero; done 50
    // of size 200 gives pct 25, and at 100 bytes per second eta is 150/100 = 1.5 s.
    const double elapsed = std::max(0.001, core::now_seconds() - t0);
    const double speed = std::max<double>(0.0, static_cast<double>(done - base)) / elapsed;
    const std::int64_t pct = done * 100 / std::max<std::int64_t>(1, size);
    sink->progress(event,
                   Progress{name, done, size, speed, pct, speed > 0 ? static_cast<double>(size - done) / speed : -1.0, id});
}

void Events::log(const std::string& msg) noexcept {
    try {
        emit("log", json{{"side", "recv"}, {"msg", msg}});
    } catch (...) {
        // Building the payload ran out of memory: this one line is lost.
    }
}

}  // namespace app
