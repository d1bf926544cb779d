/*
 * Keeps the transfer history as a JSON array in the data folder, newest entry first. _add_hist
 * builds an entry, then, under the mutex and a lock file, rereads the file, prepends the entry,
 * trims it to the cap and saves it; history_changed and on_added_ follow once the locks are
 * released. stats and library reread the file each time, skip malformed entries, and work out
 * counts or a deduplicated list of completed items.
 */
#include <filesystem>
#include <set>
#include <tuple>

#include "app/history.h"
#include "app/json_args.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/json_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace app {

namespace {

// Each add drops entries beyond this many, counted from the newest.
constexpr std::size_t HISTORY_CAP = 500;

// "folder" for folders, else the lowercased text after the last dot when something other than a dot
// stands before it, else "file".
std::string ext_of(const std::string& name, bool is_folder) {
    if (is_folder) return "folder";
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "file";
    // has_stem holds only when a non-dot character comes before the last dot: ".bashrc" gives
    // "file", "Photo.JPG" gives "jpg", and "a." gives "file" because its extension is empty.
    bool has_stem = name.find_first_not_of('.') < dot;
    std::string ext = name.substr(dot + 1);
    if (!has_stem || ext.empty()) return "file";
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

}  // namespace

History::History(Events& events, std::function<void(const Added&)> on_added)
    : events_(events), on_added_(std::move(on_added)) {}

std::filesystem::path History::_hist_path() const { return core::app_data_dir() / "history.json"; }

json History::_load_hist() const {
    auto data = core::_load_json(_hist_path());
    if (!data || !data->is_array()) return json::array();
    return *data;
}

void History::_add_hist(const std::string& direction, const std::string& name, const json& size,
                        const std::string& endpoint, const std::string& status, const std::string& path,
                        bool is_folder, const json& count, const json& batch, const std::string& batch_label,
                        bool secure) {
    const std::int64_t sz = as_int(size).value_or(0);
    std::int64_t cnt = as_int(count).value_or(0);
    // A missing, non-numeric or zero count is stored as 1, so every entry counts at least one
    // item.
    if (cnt == 0) cnt = 1;
    const double ts = core::now_seconds();
    json entry;
    entry["id"] = json(ts).dump() + "-" + name;
    entry["dir"] = direction;
    entry["name"] = name;
    entry["batch"] = batch;
    entry["batch_label"] = batch_label;
    entry["size"] = sz;
    entry["size_h"] = core::human(static_cast<double>(sz));
    entry["endpoint"] = endpoint;
    entry["status"] = status;
    entry["ts"] = ts;
    entry["path"] = path;
    entry["is_folder"] = is_folder;
    entry["count"] = cnt;
    entry["ext"] = ext_of(name, is_folder);
    entry["secure"] = secure;
    {
        std::lock_guard lk(_hist_lock);
        // The read-modify-write also excludes other Vantelo processes of this user (a command-line
        // receiver beside the window, say), so that no process's entry overwrites another's.
        platform::FileLock plk(core::app_data_dir() / ".history.lock");
        json hist = _load_hist();
        hist.insert(hist.begin(), entry);
        // The new entry went in at the front, so erasing from index HISTORY_CAP onward removes the
        // oldest; with 500 held before, the 501st entry, the oldest, goes.
        if (hist.size() > HISTORY_CAP) hist.erase(hist.begin() + HISTORY_CAP, hist.end());
        core::_save_json(_hist_path(), hist);
    }
    events_.emit("history_changed");
    // The callback runs after both locks are released, so however long it takes it never holds up
    // another writer.
    if (on_added_) on_added_(Added{direction, sz, status, is_folder, cnt});
}

namespace {

// A text member of a history entry; empty when it is missing or not text.
std::string text_member(const json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An entry that reads can count: an object whose status and direction are text. Any other is passed
// over, so one odd entry never fails the whole read.
bool well_formed(const json& e) {
    if (!e.is_object()) return false;
    for (const char* key : {"status", "dir"}) {
        const auto it = e.find(key);
        if (it == e.end() || !it->is_string()) return false;
    }
    return true;
}

}  // namespace

json History::stats() const {
    const json hist = _load_hist();
    std::int64_t sent = 0, recv = 0, failed = 0, cancelled = 0, total = 0;
    for (const auto& e : hist) {
        if (!well_formed(e)) continue;
        const std::string status = text_member(e, "status");
        const std::string dir = text_member(e, "dir");
        if (status == "completed") {
            if (dir == "send") ++sent;
            if (dir == "recv") ++recv;
            // Only completed entries add to the byte total; a missing or non-numeric size adds 0.
            total += as_int(e.value("size", json(0))).value_or(0);
        } else if (status == "failed") {
            ++failed;
        } else if (status == "cancelled") {
            ++cancelled;  // asked for, so not a failure
        }
    }
    json out;
    out["sent"] = sent;
    out["recv"] = recv;
    out["failed"] = failed;
    out["cancelled"] = cancelled;
    out["total_bytes"] = total;
    out["total_h"] = core::human(static_cast<double>(total));
    // count covers every array element, malformed entries and other statuses included, so it can
    // exceed the sum of the other counts.
    out["count"] = hist.size();
    return out;
}

json History::library() const {
    const json hist = _load_hist();
    json out = json::array();
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& e : hist) {
        if (!well_formed(e) || text_member(e, "status") != "completed") continue;
        auto text = [&](const char* k) { return as_text(e.value(k, json(""))); };
        // The file is newest first, so the newest completed entry for each direction, name and
        // path is kept and later duplicates are skipped.
        auto key = std::make_tuple(text("dir"), text("name"), text("path"));
        if (!seen.insert(key).second) continue;
        json item = e;
        const std::string path = text("path");
        std::error_code ec;
        // exists is checked on disk at read time; an empty path counts as missing, and an error
        // during the check reads as false.
        item["exists"] = !path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ec);
        out.push_back(std::move(item));
    }
    return out;
}

json History::clear() {
    {
        std::lock_guard lk(_hist_lock);
        platform::FileLock plk(core::app_data_dir() / ".history.lock");
        // Clearing writes an empty array under the same two locks as _add_hist, so it cannot
        // interleave with an add from this or another process.
        core::_save_json(_hist_path(), json::array());
    }
    events_.emit("history_changed");
    return json{{"ok", true}};
}

}  // namespace app
