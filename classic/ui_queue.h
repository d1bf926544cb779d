// The queue through which background threads hand work to the window's own thread. Any thread may
// put; only the window's thread takes (its pump drains the queue every 80 ms). Items are typed: one
// record per kind, with that kind's fields.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"

namespace classic {

namespace ui {
struct RecvLog { std::string message; };
struct SendLog { std::string message; };
struct PublicIp { std::optional<std::string> address; };
struct RecvProgressMax { std::int64_t size; };
struct RecvProgress { std::int64_t received, size; double start; std::string name; std::int64_t base; };
struct RecvDoneOk { std::string name; };
struct UpdateFree {};
struct SendProgressMax { std::int64_t size; };
struct SendProgress { std::int64_t sent, size; double start; std::int64_t base; };
struct SendStatus { std::string text; };
struct SendEnable {};
struct LoginResult { core::json result; };
struct Heartbeat { bool ok; };
}  // namespace ui

using UiItem = std::variant<ui::RecvLog, ui::SendLog, ui::PublicIp, ui::RecvProgressMax, ui::RecvProgress,
                            ui::RecvDoneOk, ui::UpdateFree, ui::SendProgressMax, ui::SendProgress, ui::SendStatus,
                            ui::SendEnable, ui::LoginResult, ui::Heartbeat>;

class UiQueue {
public:
    void put(UiItem item) {
        std::lock_guard lk(m_);
        items_.push_back(std::move(item));
    }
    // Everything queued now, oldest first, without waiting.
    std::deque<UiItem> take_all() {
        std::lock_guard lk(m_);
        return std::exchange(items_, {});
    }

private:
    std::mutex m_;
    std::deque<UiItem> items_;
};

}  // namespace classic
