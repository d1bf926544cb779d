// The answers of "/ping" and "/recent", built from the application's state; no HTTP here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "premiere_bridge/premiere_bridge.h"
#include "platform/paths.h"

namespace premiere_bridge {

namespace fs = std::filesystem;

namespace {

// Truth as a loose script would judge it: null, false, zero, an empty text and an empty array or
// object are false, anything else true.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string text_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A missing or non-numeric member gives 0, so an entry without a usable ts drops out of /recent
// whenever since is positive.
double number_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_number()) ? it->get<double>() : 0.0;
}

// Floats are truncated toward zero, so 2.9 gives 2; NaN and infinities give 0.
std::int64_t integer_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
    return it->get<std::int64_t>();
}

// "since" as a decimal number; anything else (and infinities) counts as 0.
double parse_since(const std::optional<std::string>& since) {
    if (!since) return 0;
    std::string_view s = *since;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // from_chars takes no leading plus, so after trimming " +12.5 " becomes "12.5" and parses to
    // 12.5.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Empty text, a partial parse such as "12abc", an out-of-range value, NaN and infinity all
    // fall back to 0.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
    return v;
}

// The extension without its dot, lowercased: text after the last dot when something other than a dot
// stands before it; empty otherwise.
std::string extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    // "clip.MOV" gives "mov" and "a.tar.gz" gives "gz"; ".bashrc" gives "" because only dots stand
    // before its last dot, and "a." gives "" as nothing follows the dot.
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The last component of a path once trailing separators are gone.
std::string last_component(std::string path) {
    while (!path.empty() && (path.back() == '/' || path.back() == fs::path::preferred_separator)) path.pop_back();
    // Separators are stripped first because filename() of "x/clips/" is empty; with them gone it
    // is "clips".
    return platform::utf8_of(platform::path_from_utf8(path).filename());
}

// One file found by walk_files: its full path, its file name in UTF-8 and its size in bytes.
struct ListedFile {
    fs::path path;
    std::string name;
    std::int64_t size;
};

// Files under `root`, top-down: a folder's own files (sorted by code point, which for UTF-8 is byte
// order) before its subfolders', subfolders in the order the file system lists them. Links to
// folders are not followed; files whose size cannot be read are left out; unreadable folders too.
std::vector<ListedFile> walk_files(const fs::path& root) {
    std::vector<ListedFile> out;
    // A stack, so the walk is depth-first.
    std::vector<fs::path> pending{root};  // folders still to list, next one at the back
    while (!pending.empty()) {
        const fs::path dir = pending.back();
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that cannot be opened is skipped without ending the whole walk.
        if (ec) continue;
        std::vector<fs::path> files, subdirs;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An error partway through a listing stops that folder but keeps what it has gathered
            // so far.
            if (ec) break;
            std::error_code kind_ec;
            // is_directory follows links, so a link to a folder lands here and is dropped by
            // is_symlink; entries whose kind cannot be read fall through to the files.
            if (it->is_directory(kind_ec)) {
                if (!it->is_symlink(kind_ec)) subdirs.push_back(it->path());
            } else {
                files.push_back(it->path());
            }
        }
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) {
                      return platform::utf8_of(a.filename()) < platform::utf8_of(b.filename());
                  });
        for (const auto& f : files) {
            std::error_code size_ec;
            const auto size = fs::file_size(f, size_ec);
            // Entries with no readable size, such as a link to nothing, are left out.
            if (size_ec) continue;
            out.push_back({f, platform::utf8_of(f.filename()), static_cast<std::int64_t>(size)});
        }
        // Pushed in reverse so the first listed subfolder is popped next.
        pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
    }
    return out;
}

// One record for an entry that is a single file, or whose folder is no longer a folder: a batch of
// one, the name falling back to the path's last component and the batch to "single-" plus the
// whole seconds of ts, so ts 1234.7 gives "single-1234".
json single_entry(const json& e, double ts) {
    std::string name = text_of(e, "name");
    const std::string path = text_of(e, "path");
    if (name.empty()) name = last_component(path);
    std::string batch = text_of(e, "batch");
    if (batch.empty()) batch = "single-" + std::to_string(static_cast<std::int64_t>(std::trunc(ts)));
    json f;
    f["name"] = name;
    f["path"] = path;
    f["size"] = integer_of(e, "size");
    const auto stored = e.find("ts");
    // The stored number is copied unconverted, so an integer ts stays an integer in the answer.
    f["ts"] = (stored != e.end() && stored->is_number()) ? *stored : json(ts);  // the number as stored
    f["ext"] = text_of(e, "ext");
    f["is_folder"] = truthy(e.value("is_folder", json(false)));
    f["batch"] = batch;
    f["batch_count"] = 1;
    f["batch_index"] = 1;
    f["batch_label"] = text_of(e, "batch_label");
    return f;
}

// Expands a received folder into one record per file, all sharing the folder's name as batch and,
// unless the entry has its own, as label; an empty folder adds nothing.
void add_folder_entries(const json& e, const fs::path& folder, double ts, std::vector<json>& out) {
    const auto files = walk_files(folder);
    std::string batch = last_component(platform::utf8_of(folder));
    // A folder path with no last component, such as a drive root, still gets a batch name.
    if (batch.empty()) batch = "batch";
    std::string label = text_of(e, "batch_label");
    if (label.empty()) label = batch;
    for (std::size_t i = 0; i < files.size(); ++i) {
        json f;
        f["name"] = files[i].name;
        f["path"] = platform::utf8_of(files[i].path);
        f["size"] = files[i].size;
        // The third file of a folder at 100.0 gets 100.0002, so the stable sort by ts keeps the
        // walk order within the folder.
        f["ts"] = ts + static_cast<double>(i) * FOLDER_FILE_STEP;
        f["ext"] = extension_of(files[i].name);
        f["is_folder"] = false;
        f["batch"] = batch;
        f["batch_count"] = files.size();
        f["batch_index"] = i + 1;
        f["batch_label"] = label;
        out.push_back(std::move(f));
    }
}

}  // namespace

// Takes over only fields of the right type, so callers can read the three keys without checks.
json read_state(const StateGetter& getter) {
    json state{{"listening", false}, {"folder", ""}, {"history", json::array()}};
    if (!getter) return state;
    try {
        const json got = getter();
        if (!got.is_object()) return state;
        state["listening"] = truthy(got.value("listening", json(false)));
        state["folder"] = text_of(got, "folder");
        if (auto it = got.find("history"); it != got.end() && it->is_array()) state["history"] = *it;
    } catch (const std::exception&) {
        // A failing getter leaves the empty state.
    }
    return state;
}

json ping_answer(const json& state) {
    return json{{"app", "vantelo"},
                {"bridge", BRIDGE_VERSION},
                {"listening", state.value("listening", false)},
                {"folder", state.value("folder", "")}};
}

json recent_answer(const json& state, const std::optional<std::string>& since_text, double now) {
    // The later of the query's since and six hours before now: since absent at now 50000 gives
    // 28400.
    const double since = std::max(parse_since(since_text), now - MAX_LOOKBACK_SECONDS);
    std::vector<json> files;
    for (const auto& e : state.value("history", json::array())) {
        if (!e.is_object()) continue;
        // Only completed entries that came in count; sent or failed ones are skipped.
        if (text_of(e, "dir") != "recv" || text_of(e, "status") != "completed") continue;
        const double ts = number_of(e, "ts");
        // Written negated so a NaN ts is skipped as well.
        if (!(ts > since)) continue;
        const std::string path = text_of(e, "path");
        std::error_code ec;
        // Stored paths are UTF-8; the listed files' paths use the system's own separator throughout.
        const fs::path where = platform::path_from_utf8(path).make_preferred();
        // An entry without a path, or whose file is gone, is left out; an error while checking
        // counts as gone.
        if (path.empty() || !fs::exists(where, ec)) continue;
        // An entry marked as a folder whose path is now a file goes through single_entry.
        if (truthy(e.value("is_folder", json(false))) && fs::is_directory(where, ec)) {
            add_folder_entries(e, where, ts, files);
        } else {
            files.push_back(single_entry(e, ts));
        }
    }
    // Stable, so records with equal ts keep the order of the history.
    std::stable_sort(files.begin(), files.end(),
                     [](const json& a, const json& b) { return a["ts"].get<double>() < b["ts"].get<double>(); });
    json list = json::array();
    for (auto& f : files) list.push_back(std::move(f));
    return json{{"now", now}, {"files", std::move(list)}};
}

}  // namespace premiere_bridge
