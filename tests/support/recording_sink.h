// An EventSink that records every event and can answer accept prompts, for tests that drive Api.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_sink.h"

namespace test {

struct Event {
    std::string name;
    core::json payload;
};

class RecordingSink : public app::EventSink {
public:
    // Called for each `incoming` event (on the connection's thread); typically answers it.
    std::function<void(const core::json&)> on_incoming;
    // Called for every event, on the thread that emits it: a test acts at an exact moment.
    std::function<void(const std::string&, const core::json&)> on_event;

    void emit(const std::string& event, const core::json& payload) noexcept override {
        std::function<void(const core::json&)> cb;
        std::function<void(const std::string&, const core::json&)> any;
        {
            std::lock_guard lk(m_);
            events_.push_back({event, payload});
            if (event == "incoming") cb = on_incoming;
            any = on_event;
        }
        cv_.notify_all();
        if (any) any(event, payload);
        if (cb) cb(payload);
    }

    void clear() {
        std::lock_guard lk(m_);
        events_.clear();
    }

    std::vector<Event> events() const {
        std::lock_guard lk(m_);
        return events_;
    }

    std::vector<Event> named(const std::string& name) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Log messages (payload.msg of `log` events).
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (auto& e : named("log")) out.push_back(e.payload["msg"].get<std::string>());
        return out;
    }

    // Waits until `pred` holds for the recorded events, or the time-out passes; returns whether it holds.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
    }

    bool wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_for(
            [&](const std::vector<Event>& evs) {
                for (auto& e : evs)
                    if (e.name == name) return true;
                return false;
            },
            timeout);
    }

    // Waits for a send_status whose state ends a send (done, error, rejected); returns that status.
    core::json wait_send_end(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        core::json found;
        wait_for(
            [&](const std::vector<Event>& evs) {
                for (auto& e : evs) {
                    if (e.name != "send_status") continue;
                    auto st = e.payload["state"].get<std::string>();
                    if (st == "done" || st == "error" || st == "rejected" || st == "cancelled") {
                        found = e.payload;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace test
