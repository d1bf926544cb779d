// The sending side: offers a file or folder in the batch form on a thread per send, streams each
// file from the offset the receiver already holds, and only reports success on the receiver's closing
// message. One lock over the sends still running; their threads are its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/events.h"
#include "core/receive_limits.h"
#include "core/workers.h"

namespace app {

class History;
class Security;
class Transfers;

class Sender {
public:
    Sender(Events& events, Transfers& transfers, History& history, Security& security);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // send_file: {ok, id} once the send runs; `send_status` events tell the rest, each with that id
    // (and its name), so a page with several sends at once puts every status on the right line.
    // `port` is null when the page's value was not a number (told as the send's error).
    json send(const std::string& path, const std::string& host, std::optional<std::int64_t> port,
              const std::string& pin);
    // Waits until the send `id` has ended and been recorded.
    void wait(std::int64_t id);
    // Name, size, human size, is_folder and count of a file or folder; null when it is neither.
    static json path_info(const std::string& path);

    // Time-out of every wait for the receiver but its user's decision (5 minutes); tests shorten it.
    void set_idle_timeout(std::chrono::milliseconds t) { _idle_timeout.store(t); }

    // Waits for every send's thread (Transfers and Security wake them at shutdown).
    void join();

private:
    void _send_worker(std::string path, std::string ip, std::optional<std::int64_t> port, std::string pin,
                      std::int64_t id);

    Events& events_;
    Transfers& transfers_;
    History& history_;
    Security& security_;
    std::atomic<std::chrono::milliseconds> _idle_timeout{core::IDLE_TIMEOUT};
    std::mutex m_;  // guards running_
    std::condition_variable ended_;
    std::set<std::int64_t> running_;
    core::Workers workers_;  // last: joined before the rest goes
};

}  // namespace app
