// The engine's one way out: every component emits its events here, and they go to the sink of the
// moment (the page, the terminal, a test's recorder). No lock: the sink is an atomic pointer, and a
// null sink drops every event (the engine clears it first when it shuts down).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/event_sink.h"

namespace app {

using core::json;

class Events {
public:
    explicit Events(EventSink* sink = nullptr) : sink_(sink) {}
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    void set_sink(EventSink* sink) { sink_.store(sink); }

    void emit(const std::string& event, const json& payload = nullptr) noexcept;
    // A `recv_progress` or `send_progress` with its speed, percentage and time left worked out from
    // `base` (bytes held before this run) and `t0` (when this run began, in seconds).
    void progress(const std::string& event, const std::string& name, std::int64_t done, std::int64_t size,
                  std::int64_t base, double t0, std::int64_t id = 0) noexcept;
    // A line of the page's log, on the receive side.
    void log(const std::string& msg) noexcept;

private:
    std::atomic<EventSink*> sink_;
};

}  // namespace app
