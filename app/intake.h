// One incoming connection from its first byte to its receive: the offer read against the shared
// budget, the PIN tested (inside the encrypted exchange, or in a plain offer), then the receive in the
// form the offer has. Owns what all of one receiver's connections share: the offer budget, the wrong
// PIN counts, the item claims and the time limits. Runs on the receiver's connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "app/inbox.h"
#include "core/byte_budget.h"
#include "core/receive_guard.h"
#include "core/receive_limits.h"

namespace net {
class Socket;
}  // namespace net

namespace core {
class BudgetShare;
}  // namespace core

namespace app {

class Events;
class History;
class Prompts;
class Security;
class Transfers;

class Intake {
public:
    // The components every connection works with and reports to.
    struct Shared {
        Events& events;
        Prompts& prompts;
        Transfers& transfers;
        History& history;
        Security& security;
    };
    // `pin` and `folder` give what listening uses now (the receiver's state).
    Intake(Shared shared, std::function<std::string()> pin, std::function<std::string()> folder);
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // The whole life of one connection; never throws.
    void handle(net::Socket& conn, const std::string& peer_ip, int peer_port);

    // Whether `pin` is one whose budget of wrong guesses is spent.
    bool pin_retired(const std::string& pin) const { return _pin_budget.retired(pin); }
    // The PIN listened with from now on.
    void set_pin(const std::string& pin) { _pin_budget.set_pin(pin); }

    // Idle time-out of a connection waiting for its peer; tests shorten it.
    void set_idle_timeout(std::chrono::milliseconds t) { _idle_timeout.store(t); }
    // Longest wait for a new connection's whole offer; tests shorten it.
    void set_offer_deadline(std::chrono::milliseconds t) { _offer_deadline.store(t); }

private:
    // An offer whose sender proved the PIN: read whole (`frame` is its text, held in `share`) and received.
    void _serve_offer(net::Socket& conn, const std::string& peer, const std::string& peer_ip, std::string& frame,
                      core::BudgetShare& share);
    // A failed proof or wrong plain PIN: counted against the address and logged.
    void _wrong_pin(const std::string& peer, const std::string& peer_ip);
    // The PIN's budget is spent: logged and told to the page once.
    void _pin_retired();

    Shared shared_;
    const std::function<std::string()> pin_;
    const std::function<std::string()> folder_;
    std::atomic<std::chrono::milliseconds> _idle_timeout{core::IDLE_TIMEOUT};
    std::atomic<std::chrono::milliseconds> _offer_deadline{core::OFFER_DEADLINE};
    core::ByteBudget _offer_budget{core::OFFER_BUDGET};  // offers whose PIN is not checked yet
    core::PinGuard _pin_guard;    // wrong PINs per remote address and in all
    core::PinBudget _pin_budget;  // wrong PINs since the PIN was set
    Inbox inbox_;
};

}  // namespace app
