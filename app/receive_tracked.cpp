// A receive's data phase under a transfer id: what Cancel reaches, and how an end other than
// completion is told.
#include "app/events.h"
#include "app/history.h"
#include "app/receive_common.h"
#include "app/transfers.h"
#include "core/receive_limits.h"
#include "core/text.h"
#include "net/socket.h"

namespace app {

// Runs body under a fresh transfer id that is open on this connection, so Cancel can reach it; an
// exception from body either reports an error and is rethrown, or is taken as the cancel, recorded
// and swallowed.
void receive_tracked(ReceiveContext& rc, const ReceiveItem& item, const std::function<void(std::int64_t id)>& body) {
    const std::int64_t id = rc.transfers.new_id();
    rc.transfers.open(id, &rc.conn);
    // Closes the id on every way out; the cancel path closes it early with close.now().
    core::ScopeExit close([&rc, id] { rc.transfers.close(id); });
    try {
        body(id);
    } catch (const std::exception& e) {
        // A failure after Cancel was asked for is the cancel itself, whatever the exception says.
        if (!rc.transfers.cancelled(id)) {
            rc.events.emit("recv_end", json{{"id", id}, {"name", item.label}, {"state", "error"},
                                            {"msg", core::clip(e.what(), core::LOG_QUOTE_LIMIT)}});
            // The sender hears the clipped reason before the exception leaves for the caller.
            core::send_failure(rc.conn, core::clip(e.what(), core::LOG_QUOTE_LIMIT));
            throw;
        }
        // The id is closed before the sender, history and page are told of the cancel.
        close.now();
        core::send_failure(rc.conn, core::CANCELLED_BY_RECEIVER);
        rc.history._add_hist("recv", item.label, item.total, rc.peer_ip, "cancelled", "", item.is_folder, item.count,
                             nullptr, "", rc.conn.is_tls());
        rc.events.emit("recv_end", json{{"id", id},
                                        {"name", item.label},
                                        {"state", "cancelled"},
                                        {"msg", "Cancelled — what arrived is kept, and sending it again resumes"}});
        rc.events.log(item.label + " · cancelled");
    }
}

}  // namespace app
