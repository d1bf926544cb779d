// Where the engine's events go: the window's page, the terminal, or a test's recorder.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace app {

// The numbers of one `recv_progress` or `send_progress` event.
struct Progress {
    const std::string& name;
    std::int64_t done = 0;
    std::int64_t size = 0;
    double speed = 0;  // bytes per second
    std::int64_t pct = 0;
    double eta = -1;  // seconds left; below 0 when unknown (null in the payload)
    std::int64_t id = 0;  // the transfer's id (what Cancel takes); 0: none

    core::json payload() const {
        core::json p;
        p["name"] = name;
        p["done"] = done;
        p["size"] = size;
        p["speed"] = speed;
        p["pct"] = pct;
        p["eta"] = eta >= 0 ? core::json(eta) : core::json(nullptr);
        if (id) p["id"] = id;
        return p;
    }
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Called from any thread; must not throw. Events from one thread arrive in emit order.
    virtual void emit(const std::string& event, const core::json& payload) noexcept = 0;
    // A progress event, sent after every piece of a transfer. A sink that only draws now and then
    // takes the numbers as they are, so no payload is built for each piece; the others get it.
    virtual void progress(const std::string& event, const Progress& p) noexcept {
        try {
            emit(event, p.payload());
        } catch (...) {
            // Building the payload ran out of memory: this one report is lost, the transfer goes on.
        }
    }
};

}  // namespace app
