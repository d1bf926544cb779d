// The sending side: builds the manifest of a file or folder, offers it in the batch form, streams each
// file from the offset the receiver already holds, and only reports success on the receiver's
// closing message.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "app/api.h"
#include "app/file_io.h"
#include "app/json_args.h"
#include "app/scope_exit.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/names.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace app {

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(15);

// Files first, by code point (UTF-8 byte order is code point order), then subfolders in the order the
// file system lists them. Links to folders are not entered; unreadable folders are passed over.
void walk(const fs::path& dir, const std::string& rel_prefix, const std::string& root, Api::Manifest& m) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::pair<std::string, fs::path>> files;
    std::vector<std::pair<std::string, fs::path>> subdirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& e = *it;
        std::error_code e2;
        if (e.is_symlink(e2)) {
            if (e.is_directory(e2)) continue;
        } else if (e.is_directory(e2)) {
            subdirs.emplace_back(e.path().filename().string(), e.path());
            continue;
        }
        files.emplace_back(e.path().filename().string(), e.path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, full] : files) {
        std::error_code e3;
        auto size = fs::file_size(full, e3);  // follows links; a broken link has no size and is skipped
        if (e3) continue;
        std::string rel = rel_prefix + name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        Api::FileEntry fe{rel, full, static_cast<std::int64_t>(size), ""};
        fe.tid = core::transfer_id(root + "/" + rel, fe.size);
        m.files.push_back(std::move(fe));
    }
    for (const auto& [name, full] : subdirs) walk(full, rel_prefix + name + "/", root, m);
}

std::string label_of(const Api::Manifest& m) {
    return m.is_folder ? m.root + " · " + std::to_string(m.files.size()) + " dosya" : m.root;
}

}  // namespace

Api::Manifest Api::_build_manifest(const fs::path& path) {
    Manifest m;
    if (fs::is_regular_file(path)) {
        m.root = path.filename().string();
        m.is_folder = false;
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        m.files.push_back(FileEntry{m.root, path, size, core::transfer_id(m.root, size)});
        return m;
    }
    fs::path trimmed = path;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    m.root = trimmed.filename().string();
    if (m.root.empty() || m.root == "." || m.root == "..") m.root = fs::weakly_canonical(trimmed).filename().string();
    if (m.root.empty()) m.root = "klasor";
    m.is_folder = true;
    walk(path, "", m.root, m);
    return m;
}

json Api::path_info(const json& path_arg) {
    try {
        const fs::path p(as_text(path_arg));
        if (p.empty()) return nullptr;
        if (fs::is_regular_file(p)) {
            const auto size = static_cast<std::int64_t>(fs::file_size(p));
            return json{{"name", p.filename().string()}, {"size", size}, {"human", core::human(double(size))},
                        {"is_folder", false}, {"count", 1}};
        }
        if (fs::is_directory(p)) {
            const Manifest m = _build_manifest(p);
            std::int64_t total = 0;
            for (const auto& f : m.files) total += f.size;
            return json{{"name", m.root}, {"size", total}, {"human", core::human(double(total))},
                        {"is_folder", true}, {"count", m.files.size()}};
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

json Api::send_file(const json& path_arg, const json& ip, const json& port, const json& pin) {
    const std::string path = as_text(path_arg);
    std::error_code ec;
    if (path.empty() || !(fs::is_regular_file(path, ec) || fs::is_directory(path, ec)))
        return json{{"ok", false}, {"error", "File/folder not found"}};
    // Each send is told apart in its status events by this id (and its name), so a page with several
    // sends at once puts every status on the right line.
    const std::int64_t id = _send_seq.fetch_add(1) + 1;
    _workers.spawn([this, path, ip, port, pin, id] { _send_worker(path, ip, port, pin, id); });
    return json{{"ok", true}, {"id", id}};
}

void Api::_send_worker(std::string path, json ip_arg, json port_arg, json pin_arg, std::int64_t id) {
    Manifest m;
    auto status = [this, id, &m, &path](const std::string& state, const std::string& msg) {
        const std::string name = m.root.empty() ? fs::path(path).filename().string() : m.root;
        _emit("send_status", json{{"state", state}, {"msg", msg}, {"id", id}, {"name", name}});
    };
    const std::string ip = as_text(ip_arg);
    std::int64_t total = 0;
    auto fail = [&](const std::string& msg) {
        _add_hist("send", m.root, total, ip, "failed", path, m.is_folder, m.files.size());
        status("error", msg);
    };
    try {
        m = _build_manifest(path);
    } catch (const std::exception& e) {
        // The item vanished or became unreadable after it was chosen: a failed send, said plainly.
        m.root = fs::path(path).filename().string();
        return fail(e.what());
    }
    for (const auto& f : m.files) total += f.size;
    const auto count = static_cast<std::int64_t>(m.files.size());
    const std::string label = label_of(m);

    auto port = as_int(port_arg);
    if (!port) return status("error", "Port must be a number");
    if (count == 0) return status("error", "Folder is empty");

    net::Socket sock;
    // Unregistered before it closes, so ~Api never shuts down a descriptor that is being closed.
    ScopeExit close_sock([&] {
        _untrack(&sock);
        sock.close();
    });
    try {
        status("connecting", "Connecting to " + ip + ":" + std::to_string(*port) + "…");
        sock = net::Socket::connect(ip, static_cast<int>(*port), CONNECT_TIMEOUT);
        _track(&sock);
        // While the receiving user decides there is no time limit; keepalive still notices a
        // receiver that vanished. Every other wait has the receiver's idle time-out.
        sock.enable_keepalive();

        json entries = json::array();
        for (const auto& f : m.files) entries.push_back(json{{"rel", f.rel}, {"size", f.size}, {"tid", f.tid}});
        json offer;
        offer["type"] = "offer";
        offer["v"] = 2;
        offer["pin"] = as_text(pin_arg);
        offer["root"] = m.root;
        offer["is_folder"] = m.is_folder;
        offer["count"] = count;
        offer["total"] = total;
        offer["files"] = std::move(entries);
        core::send_json(sock, offer);
        status("waiting", "Waiting for the other side to accept…");

        const nlohmann::json resp = core::recv_json_unordered(sock);
        sock.set_idle_timeout(_idle_timeout.load());
        if (!resp.is_object() || resp.value("accept", nlohmann::json(false)) != true) {
            const json reason(resp.is_object() ? resp.value("reason", nlohmann::json(nullptr)) : nlohmann::json());
            close_sock.now();
            return status("rejected", reason.is_null() ? std::string("declined") : core::clip(as_text(reason), LOG_QUOTE_LIMIT));
        }
        // Looked up once per file: a hash table, since finding a member of the JSON object is linear.
        std::unordered_map<std::string, std::int64_t> have;
        if (auto it = resp.find("have"); it != resp.end() && it->is_object())
            for (const auto& [tid, v] : it->items()) have[tid] = as_int(json(v)).value_or(0);

        std::vector<std::int64_t> offsets;
        std::int64_t base = 0;
        for (const auto& f : m.files) {
            auto h = have.find(f.tid);
            std::int64_t off = h != have.end() ? h->second : 0;
            if (off < 0 || off > f.size) off = 0;
            offsets.push_back(off);
            base += off;
        }
        std::int64_t sent = base;
        const double t0 = core::now_seconds();
        _emit_progress("send_progress", label, sent, total, base, t0);

        for (std::size_t i = 0; i < m.files.size(); ++i) {
            const auto& f = m.files[i];
            core::send_json(sock, json{{"type", "file"}, {"tid", f.tid}, {"size", f.size}});
            std::int64_t remaining = f.size - offsets[i];
            if (remaining == 0) continue;
            const std::string display = m.is_folder ? m.root + " › " + f.rel : f.rel;
            InFile in(f.full);
            std::int64_t pos = offsets[i];
            while (remaining > 0) {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, remaining));
                const std::size_t n = sock.send_file(in.fd(), pos, want);
                if (n == 0)  // the file shrank since the manifest: the stream can no longer match the offer
                    throw std::runtime_error("File changed while sending: " + f.rel);
                pos += static_cast<std::int64_t>(n);
                remaining -= static_cast<std::int64_t>(n);
                sent += static_cast<std::int64_t>(n);
                _emit_progress("send_progress", display, sent, total, base, t0);
            }
        }

        json done;
        try {
            done = core::recv_json(sock);
        } catch (const net::IdleTimeout&) {
            throw std::runtime_error("The receiver did not answer after the data was sent");
        }
        if (!done.is_object() || done.value("ok", json(false)) != true)
            throw std::runtime_error("The receiver did not confirm the transfer");
        close_sock.now();
        status("done", "Transfer complete");
        _emit("send_done", json{{"name", m.root}});
        _add_hist("send", m.root, total, ip, "completed", path, m.is_folder, count);
    } catch (const net::ConnectError& e) {
        close_sock.now();
        if (e.kind == net::ConnectFailure::refused)
            return fail("Connection refused — the RECEIVER must press 'Start Listening' on the Receive screen");
        if (e.kind == net::ConnectFailure::timed_out)
            return fail("Timeout — is the IP/Port correct? Over the internet you need port forwarding + public IP");
        fail(e.what());
    } catch (const core::JsonTooComplex& e) {
        close_sock.now();
        fail(std::string("The receiver sent a malformed answer (") + e.what() + ")");
    } catch (const core::MessageTooLarge&) {
        close_sock.now();
        fail("The receiver sent a malformed answer (message too large)");
    } catch (const nlohmann::json::parse_error&) {
        close_sock.now();
        fail("The receiver sent a malformed answer");
    } catch (const std::exception& e) {
        close_sock.now();
        fail(e.what());
    }
}

}  // namespace app
