// Offers in the single-file form (sent by the classic window): one file into a hidden part file
// directly inside the receive folder, resumed by its name and size, then renamed into place.
#include <filesystem>

#include "app/events.h"
#include "app/history.h"
#include "app/inbox.h"
#include "app/json_args.h"
#include "app/prompts.h"
#include "app/receive_common.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/scope_exit.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/names.h"
#include "core/wire.h"
#include "net/socket.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace app {

void _recv_single(ReceiveContext& rc, const json& offer) {
    net::Socket& conn = rc.conn;
    const std::string& peer = rc.peer;
    const fs::path& folder = rc.folder;
    const std::string name = core::safe_filename(as_text(offer.value("name", json("dosya"))));
    const std::int64_t size = int_field(offer, "size", 0);
    if (size < 0) throw std::runtime_error("invalid offer: negative size");
    // Found by the name and size shown to the user, not by the sender's id: a resume that skips the
    // question is always of the file that was accepted.
    const fs::path part = core::single_part_path(folder, name, size);

    if (!rc.inbox.claim(part)) {
        refuse(conn, "Busy");
        return;
    }
    core::ScopeExit release([&rc, part] { rc.inbox.release(part); });

    const core::SafeDir base = core::SafeDir::open(folder);
    const std::string part_name = platform::utf8_of(part.filename());
    std::int64_t held;
    try {
        held = base.file_size(part_name);
    } catch (const core::EntryRefused& e) {
        rc.events.log(peer + " · HATA: " + e.what());
        release.now();  // free before the sender hears why, so it may offer again at once
        refuse(conn, e.what());
        return;
    }
    if (held < 0 || held > size) held = 0;
    const bool resuming = held > 0;
    const std::int64_t free_b = free_bytes(folder);
    const bool fits = size - held <= free_b;

    if (!resuming && !rc.prompts.ask({peer, name, size, free_b, fits, false}, &conn)) {
        refuse(conn, "Receiver declined");
        rc.events.emit("recv_end", json{{"name", name}, {"state", "declined"}, {"msg", "Declined"}});
        return;
    }
    if (!fits) {
        refuse(conn, "Not enough disk space");
        return;
    }
    receive_tracked(rc, ReceiveItem{name, size, false, 1}, [&](std::int64_t id) {
        core::ScopeExit free_on_failure = release_on_failure(release);
        json accept{{"type", "response"}, {"accept", true}, {"have", held}};
        if (conn.is_tls()) accept["device"] = core::get_device_id();
        core::send_json(conn, accept);

        std::int64_t received = held;
        const double t0 = core::now_seconds();
        rc.events.progress("recv_progress", name, received, size, held, t0, id);
        core::OutFile out(base, part_name, resuming);
        std::vector<char> buf(core::CHUNK);
        while (received < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, size - received));
            const std::size_t got = conn.recv_to_file(out.fd(), want, buf.data(), buf.size());
            if (got == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
            received += static_cast<std::int64_t>(got);
            rc.events.progress("recv_progress", name, received, size, held, t0, id);
        }
        out.close();
        const fs::path dest = rc.inbox.place(part, folder, name);
        release.now();  // in place: a new offer of the same file may start at once
        core::send_json(conn, json{{"type", "done"}, {"ok", true}});
        const std::string final_name = platform::utf8_of(dest.filename());
        const std::string shown = platform::utf8_of(dest);
        rc.history._add_hist("recv", final_name, size, rc.peer_ip, "completed", shown, false, 1, nullptr, "",
                             conn.is_tls());
        rc.events.emit("recv_done", json{{"name", final_name}, {"size", size}, {"id", id}, {"path", shown}});
        rc.events.log("✅ Alindi: " + shown);
    });
}

}  // namespace app
