// What one accepted offer's receive works with, and the steps both forms of receiving share (the
// batch form in receive_batch.cpp, the single-file form in receive_single.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/scope_exit.h"
#include "core/wire.h"

namespace net {
class Socket;
}  // namespace net

namespace app {

using core::json;
class Events;
class History;
class Inbox;
class Prompts;
class Transfers;
class BatchTable;

// One connection's receive: the parts of the engine it reports to, and where it writes.
struct ReceiveContext {
    Events& events;
    Prompts& prompts;
    Transfers& transfers;
    History& history;
    Inbox& inbox;
    net::Socket& conn;
    std::string peer;     // "ip:port", as the log and the prompt show it
    std::string peer_ip;  // as the history records it
    std::filesystem::path folder;
};

// An offer in the batch form (a folder, or a file as a batch of one), its entries already in `table`.
void _recv_batch(ReceiveContext& rc, const json& offer, BatchTable& table);
// An offer in the single-file form (sent by the classic window).
void _recv_single(ReceiveContext& rc, const json& offer);

// What the history and the page are told about an accepted item whose receive did not complete.
struct ReceiveItem {
    std::string label;
    std::int64_t total = 0;
    bool is_folder = false;
    std::int64_t count = 1;
};

// Runs an accepted receive's data phase under a new transfer id. An end other than completion is told
// to the page (`recv_end`) and to the sender (its reason in the closing message); a cancelled one is
// recorded and ends quietly, any other failure goes on to the connection's handler.
void receive_tracked(ReceiveContext& rc, const ReceiveItem& item, const std::function<void(std::int64_t id)>& body);

// The refusal response; the connection is closed by the caller afterwards.
inline void refuse(net::Socket& conn, const std::string& reason) {
    core::send_json(conn, core::json{{"type", "response"}, {"accept", false}, {"reason", reason}});
}

// Gives the item's claim back when the receive fails, before the sender is told why (so it may offer
// again at once): the step runs while the failure unwinds out of the receive.
inline core::ScopeExit release_on_failure(core::ScopeExit& release) {
    return core::ScopeExit([&release, failures = std::uncaught_exceptions()] {
        if (std::uncaught_exceptions() > failures) release.now();
    });
}

// Free bytes of the volume that holds `folder` (0 when it cannot be asked).
inline std::int64_t free_bytes(const std::filesystem::path& folder) {
    std::error_code ec;
    auto sp = std::filesystem::space(folder, ec);
    return ec ? 0 : static_cast<std::int64_t>(sp.available);
}

}  // namespace app
