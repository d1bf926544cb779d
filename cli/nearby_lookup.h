// Listening for nearby receivers from the command line: `vantelo nearby`, and `vantelo send` to a
// receiver given by its name.
#pragma once

#include <chrono>
#include <string>

#include "core/json.h"

namespace cli {

// The receivers heard within `wait` (as app::Nearby lists them). With `name`, only those of that
// name (letter case aside), and the wait ends a moment after the first is heard.
core::json listen_for_nearby(std::chrono::milliseconds wait, const std::string& name = "");

}  // namespace cli
