// The batch form of receiving: a folder, or a file as a batch of one. Partial data lives in a hidden
// staging folder until the item is complete; nothing but completing removes it.
#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_map>

#include "app/batch_table.h"
#include "app/events.h"
#include "app/history.h"
#include "app/inbox.h"
#include "app/json_args.h"
#include "app/prompts.h"
#include "app/receive_common.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/names.h"
#include "core/wire.h"
#include "core/write_pool.h"
#include "net/socket.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// Small files of a batch are written by this many helpers, with at most this much waiting.
std::size_t write_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }
constexpr std::size_t WRITE_QUEUE_BYTES = 4 * 1024 * 1024;

}  // namespace

namespace {

// "a/b/c.txt" → ("a/b", "c.txt").
std::pair<std::string, std::string> split_rel(const std::string& rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The folders of one staging folder, reached without following links. A folder stays open while
// the write queue holds files for it or it is among the last few opened, and is then found again
// by its path: files that alternate between folders share one descriptor per folder instead of
// opening one each.
class StagingDirs {
public:
    explicit StagingDirs(const core::SafeDir& stage) : stage_(stage) {}
    // The folder at `rel_dir` ("" for the staging folder itself); empty when missing and not `create`.
    std::shared_ptr<const core::SafeDir> at(const std::string& rel_dir, bool create) {
        const auto known = open_.find(rel_dir);
        if (known != open_.end())
            if (auto dir = known->second.lock()) return dir;
        auto dir = std::make_shared<const core::SafeDir>(stage_.sub_path(rel_dir, create));
        if (!dir->valid()) return dir;  // missing: looked for again next time
        if (open_.size() >= sweep_at_) {
            std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
            sweep_at_ = std::max<std::size_t>(MIN_SWEEP, 2 * open_.size());
        }
        open_[rel_dir] = dir;
        recent_[next_recent_++ % recent_.size()] = dir;
        return dir;
    }

private:
    static constexpr std::size_t MIN_SWEEP = 64;
    const core::SafeDir& stage_;
    std::unordered_map<std::string, std::weak_ptr<const core::SafeDir>> open_;
    std::size_t sweep_at_ = MIN_SWEEP;  // closed folders are forgotten once the table reaches this
    std::array<std::shared_ptr<const core::SafeDir>, 8> recent_;  // kept open though nothing waits
    std::size_t next_recent_ = 0;
};

}  // namespace

void _recv_batch(ReceiveContext& rc, const json& offer, BatchTable& table) {
    net::Socket& conn = rc.conn;
    const std::string& peer = rc.peer;
    const fs::path& folder = rc.folder;
    const std::string root = core::safe_filename(as_text(offer.value("root", json("klasor"))));
    const bool is_folder = as_bool(offer.value("is_folder", json(false)));
    const json& files = offer["files"];
    if (!files.is_null() && !files.is_array()) throw std::runtime_error("invalid offer: 'files' is not a list");
    const std::size_t n_entries = table.count();
    const std::int64_t total = int_field(offer, "total", 0);
    const std::int64_t count = int_field(offer, "count", static_cast<std::int64_t>(n_entries));
    const std::string label = is_folder ? root + " · " + std::to_string(count) + " dosya" : root;

    if (n_entries == 0) return refuse(conn, "Bos");
    if (count != static_cast<std::int64_t>(n_entries) || total < 0) return refuse(conn, "Invalid");

    const std::string staging_name = table.staging_folder_name(root, is_folder, total);
    const fs::path staging = folder / platform::path_from_utf8(staging_name);
    if (!rc.inbox.claim(staging)) return refuse(conn, "Busy");
    core::ScopeExit release([&rc, staging] { rc.inbox.release(staging); });

    const core::SafeDir base = core::SafeDir::open(folder);
    table.index(root);
    std::int64_t held_total = 0;
    try {
        // Held bytes are read from a staging folder left by an earlier connection, if there is one;
        // a new one is made only once the offer has been accepted.
        core::SafeDir stage = base.sub(staging_name, false);
        StagingDirs dirs(stage);
        for (auto& f : table.files()) {
            std::int64_t h = -1;
            if (stage.valid()) {
                const auto [dir, name] = split_rel(f.rel);
                const auto d = dirs.at(dir, false);
                if (d->valid()) h = d->file_size(name);
            }
            f.held = h < 0 || h > f.size ? 0 : h;
            if (f.names_id) held_total += f.held;  // each id counts once
        }
    } catch (const core::EntryRefused& e) {
        rc.events.log(peer + " · HATA: " + e.what());
        release.now();  // free before the sender hears why, so it may offer again at once
        return refuse(conn, e.what());
    }
    const std::string first_rel = table.files().front().rel;

    const bool resuming = held_total > 0;
    const std::int64_t free_b = free_bytes(folder);
    const bool fits = total - held_total <= free_b;
    if (!resuming && !rc.prompts.ask({peer, label, total, free_b, fits, is_folder}, &conn)) {
        refuse(conn, "Receiver declined");
        rc.events.emit("recv_end", json{{"name", label}, {"state", "declined"}, {"msg", "Declined"}});
        rc.events.log(label + " declined");
        return;
    }
    if (!fits) return refuse(conn, "Not enough disk space");
    core::SafeDir stage;
    try {
        stage = base.sub(staging_name, true);
    } catch (const core::EntryRefused& e) {
        rc.events.log(peer + " · HATA: " + e.what());
        release.now();  // free before the sender hears why, so it may offer again at once
        return refuse(conn, e.what());
    }
    receive_tracked(rc, ReceiveItem{label, total, is_folder, count}, [&](std::int64_t id) {
        core::ScopeExit free_on_failure = release_on_failure(release);
        core::send_frame(conn, table.acceptance(conn.is_tls() ? core::get_device_id() : std::string()));

        std::int64_t received = held_total;
        const double t0 = core::now_seconds();
        if (resuming) rc.events.log(label + " · RESUMING");
        rc.events.progress("recv_progress", label, received, total, held_total, t0, id);

        std::vector<char> buf(core::CHUNK);
        StagingDirs dirs(stage);
        core::WritePool writes(write_threads(), WRITE_QUEUE_BYTES);
        std::set<std::string> extras;
        for (std::int64_t i = 0; i < count; ++i) {
            const json header = core::recv_json(conn);
            if (!header.is_object()) throw std::runtime_error("invalid file header");
            const std::string tid = as_text(header.value("tid", json("")));
            const std::int64_t size = int_field(header, "size", 0);
            BatchTable::File* found = table.find(tid);
            std::string rel;
            std::int64_t h = 0;
            if (found) {
                // Only what the user approved is written: the size the offer listed, once.
                BatchTable::File& f = *found;
                if (size != f.size) throw std::runtime_error("invalid file header: size differs from the offer for " + f.rel);
                if (f.written) throw std::runtime_error("invalid file header: " + f.rel + " sent twice");
                f.written = true;
                rel = f.rel;
                h = f.held;
            } else {
                rel = "ekstra-" + core::safe_filename(tid);
                if (!extras.insert(rel).second) throw std::runtime_error("invalid file header: " + rel + " sent twice");
            }
            std::int64_t need = size - h;
            if (need < 0) throw std::runtime_error("invalid file header: size below the bytes held");
            if (need > total - received) throw std::runtime_error("invalid file header: more data than the offer's total");
            const std::string display = is_folder ? root + " › " + rel : rel;

            const auto [dir, name] = split_rel(rel);
            const std::shared_ptr<const core::SafeDir> into = dirs.at(dir, true);
            if (need <= static_cast<std::int64_t>(core::CHUNK)) {
                // What fits in one piece is read whole and written by a helper while this thread
                // reads on.
                std::string data(static_cast<std::size_t>(need), '\0');
                std::size_t got = 0;
                try {
                    while (got < data.size()) {
                        const std::size_t r = conn.recv_some(data.data() + got, data.size() - got);
                        if (r == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
                        got += r;
                    }
                } catch (...) {
                    // What came of this file is kept too, so a resume asks only for the rest.
                    data.resize(got);
                    writes.write(into, name, h > 0, std::move(data));
                    throw;
                }
                writes.write(into, name, h > 0, std::move(data));
                if (need == 0) continue;
                received += need;
                rc.events.progress("recv_progress", display, received, total, held_total, t0, id);
                continue;
            }
            core::OutFile out(*into, name, h > 0);
            while (need > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, need));
                const std::size_t got = conn.recv_to_file(out.fd(), want, buf.data(), buf.size());
                if (got == 0) throw core::ConnectionError("Transfer interrupted (partial kept — resumable)");
                need -= static_cast<std::int64_t>(got);
                received += static_cast<std::int64_t>(got);
                rc.events.progress("recv_progress", display, received, total, held_total, t0, id);
            }
            out.close();
        }
        writes.finish();

        fs::path dest;
        if (is_folder) {
            dest = rc.inbox.place(staging, folder, root);
        } else {
            // The first entry's data is taken from where it was written; the rest goes with the staging folder.
            fs::path first_partial = staging;
            for (const auto& part : platform::path_from_utf8(first_rel)) first_partial /= part;
            dest = rc.inbox.place(first_partial, folder, root);
            std::error_code ec;
            fs::remove_all(staging, ec);
        }
        // The item is in place: a new offer of it may start at once, even before this one is recorded.
        release.now();
        core::send_json(conn, json{{"type", "done"}, {"ok", true}});
        const std::string name = platform::utf8_of(dest.filename());
        const std::string shown = platform::utf8_of(dest);
        rc.history._add_hist("recv", name, total, rc.peer_ip, "completed", shown, is_folder, count, nullptr,
                             "", conn.is_tls());
        rc.events.emit("recv_done", json{{"name", name}, {"size", total}, {"id", id}, {"path", shown}});
        rc.events.log("✅ Alindi: " + shown);
    });
}

}  // namespace app
