// The engine: every component, made and wired in one place. Reading engine.cpp shows every link
// between concerns; no component reaches another except through what is handed to it here.
//
// Components are members in dependency order, so each one's parts exist before it and outlive it.
// Shutdown has two phases (docs/engine.md): stop() stops everything without waiting, join() then
// waits for the threads, the components whose threads call into others first.
#pragma once

#include <atomic>
#include <cstddef>

#include "app/account.h"
#include "app/address_watch.h"
#include "app/bridge.h"
#include "app/desktop_ops.h"
#include "app/events.h"
#include "app/history.h"
#include "app/nearby.h"
#include "app/phone.h"
#include "app/prompts.h"
#include "app/receiver.h"
#include "app/security.h"
#include "app/sender.h"
#include "app/transfers.h"

namespace app {

class Engine {
public:
    explicit Engine(EventSink* sink = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Events& events() { return events_; }
    DesktopOps& desktop() { return desktop_; }
    Account& account() { return account_; }
    History& history() { return history_; }
    Transfers& transfers() { return transfers_; }
    Prompts& prompts() { return prompts_; }
    Security& security() { return security_; }
    Receiver& receiver() { return receiver_; }
    Sender& sender() { return sender_; }
    Nearby& nearby() { return nearby_; }
    AddressWatch& address() { return address_; }
    Phone& phone() { return phone_; }
    Bridge& bridge() { return bridge_; }

    // Transfers running and offers waiting for an answer: what closing the window would stop.
    std::size_t work_in_progress() const;

    // Phase one of shutdown (idempotent, never waits): the sink is cleared first, then listening,
    // the services and the background loops stop, prompts are declined and every peer socket woken.
    void stop();
    bool closing() const { return closing_.load(); }
    // Phase two: waits for every component's threads. Call after stop().
    void join();

private:
    // The receiver's state after each change of listening, handed on to what follows it.
    void listen_changed(const ListenState& state);

    std::atomic<bool> closing_{false};
    Events events_;
    DesktopOps desktop_;
    Account account_;
    History history_;
    Transfers transfers_;
    Prompts prompts_;
    Security security_;
    Receiver receiver_;
    Sender sender_;
    Nearby nearby_;
    Phone phone_;
    AddressWatch address_;
    Bridge bridge_;
};

}  // namespace app
