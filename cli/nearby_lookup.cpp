#include "cli/nearby_lookup.h"

#include <algorithm>
#include <thread>

#include "app/events.h"
#include "app/nearby.h"

namespace cli {

namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

core::json named(const core::json& list, const std::string& name) {
    if (name.empty()) return list;
    core::json out = core::json::array();
    for (const auto& r : list)
        if (same_name(r.value("name", std::string()), name)) out.push_back(r);
    return out;
}

}  // namespace

core::json listen_for_nearby(std::chrono::milliseconds wait, const std::string& name) {
    // The nearby finder alone: nothing else of the engine (no sign-in record, no listener) is made.
    app::Events events;
    app::Nearby finder(events);
    finder.watch();
    const auto end = std::chrono::steady_clock::now() + wait;
    // A second receiver of the same name answers the same query within moments.
    constexpr auto SETTLE = std::chrono::milliseconds(400);
    std::chrono::steady_clock::time_point found{};
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (name.empty()) continue;
        if (found == std::chrono::steady_clock::time_point{} && !named(finder.list(), name).empty())
            found = std::chrono::steady_clock::now();
        if (found != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() - found >= SETTLE) break;
    }
    return named(finder.list(), name);
}

}  // namespace cli
