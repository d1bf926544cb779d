// What the receiver publishes after every change of listening (start, stop, failure). Each change has
// a new, higher generation; the phone server and the nearby announcement apply a state only when it
// is newer than the last one they applied. So however start and stop calls interleave, what runs in
// the end follows the last change, never an earlier one.
#pragma once

#include <cstdint>
#include <string>

namespace app {

struct ListenState {
    std::uint64_t generation = 0;
    bool listening = false;
    int port = 0;
    std::string folder;  // still the last receive folder after listening stopped
};

}  // namespace app
