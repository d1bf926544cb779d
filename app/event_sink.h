// Where Api's events go: the window's page, the terminal, or a test's recorder.
#pragma once

#include <string>

#include "core/json.h"

namespace app {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Called from any thread; must not throw. Events from one thread arrive in emit order.
    virtual void emit(const std::string& event, const core::json& payload) noexcept = 0;
};

}  // namespace app
