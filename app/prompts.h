// Accept prompts: an offer waits here until the user answers it (answer_incoming), its sender goes
// away, or the engine shuts down (an unanswered prompt then counts as declined). The `incoming` event
// is emitted with no lock held, because sinks answer prompts from inside emit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/events.h"

namespace net {
class Socket;
}  // namespace net

namespace app {

// An accept prompt whose sender left while it waited.
struct PromptWithdrawn : std::runtime_error {
    PromptWithdrawn(std::string rid_, std::string name_)
        : std::runtime_error("The sender left before the offer was answered"), rid(std::move(rid_)),
          name(std::move(name_)) {}
    std::string rid, name;
};

class Prompts {
public:
    struct Offer {
        std::string peer;
        std::string name;
        std::int64_t size = 0;
        std::int64_t free_bytes = 0;
        bool fits = true;
        bool is_folder = false;
    };

    explicit Prompts(Events& events) : events_(events) {}
    Prompts(const Prompts&) = delete;
    Prompts& operator=(const Prompts&) = delete;

    // Raises the prompt and waits for the answer; true for a yes. While it waits, a sender that goes
    // away (`conn`) withdraws the prompt: PromptWithdrawn, which the connection's handler reports as
    // the event `incoming_closed` once the item is free again.
    bool ask(const Offer& offer, const net::Socket* conn);
    json answer(const json& rid, const json& ok);
    // Prompts waiting for an answer.
    std::size_t open() const;
    // Declines every open prompt and every later one, without waiting.
    void stop();

private:
    struct Pending {
        bool raised = false;
        bool ok = false;
        std::condition_variable cv;
    };
    Events& events_;
    mutable std::mutex _pending_lock;  // guards the three below
    std::map<std::string, std::shared_ptr<Pending>> _pending;
    std::uint64_t rid_seq_ = 0;
    bool closing_ = false;
};

}  // namespace app
