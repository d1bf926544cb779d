// The sending side: builds the manifest of a file or folder, offers it in the batch form, streams each
// file from the offset the receiver already holds, and only reports success on the receiver's
// closing message.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <thread>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "app/api.h"
#include "app/json_args.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/json_file.h"
#include "core/names.h"
#include "core/scope_exit.h"
#include "core/data_dir.h"
#include "core/secure_handshake.h"
#include "core/streamed_json.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace app {

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(15);
// Files up to this size are read into memory and sent with their header; larger ones are spliced.
constexpr std::size_t SMALL_FILE = 16 * 1024;
// Small files (headers with their data) are gathered up to this much and sent together: a folder of
// many tiny files then costs a system call per batch instead of one per file, on both sides.
constexpr std::size_t SEND_BATCH = 256 * 1024;
// A receiver that stops a transfer sends its reason before closing; once the stream breaks, the
// reason is already here or never comes.
constexpr auto REASON_WAIT = std::chrono::seconds(2);

// The stream can no longer match what was offered: the file was written to meanwhile.
std::runtime_error changed_while_sending(const Api::FileEntry& f) {
    return std::runtime_error("File changed while sending: " + f.rel);
}

// Lists the folder open at `dir_fd` (and closes it) into `out`: files first, by code point (UTF-8
// byte order is code point order), then subfolders in the order the file system lists them. Links
// to folders are not entered; unreadable folders are passed over. Everything is reached relative to
// its open folder, so no file's whole path is resolved, and the listing's own file types spare a
// look-up for every folder entry.
// The first folder with two or more subfolders (`split`) shares them between two walkers, one on
// this thread, one on a helper: listing and sizing thousands of files is system-call bound, and the
// other core is idle meanwhile. Their lists join in the subfolders' order, so the result is the same.
void walk(int dir_fd, const std::string& rel_prefix, const std::string& root, std::deque<Api::FileEntry>& out,
          bool split = false) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    core::ScopeExit close_dir([dir] { ::closedir(dir); });
    const int fd = ::dirfd(dir);
    std::vector<std::string> files;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
        }
        // Links and anything else are sized below, following links: what is not a regular file then
        // (a link to a folder, a broken link, a device) is skipped.
        (is_dir ? subdirs : files).emplace_back(name);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& name : files) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        Api::FileEntry fe{rel_prefix + name, static_cast<std::int64_t>(st.st_size), "", ""};
        if (fe.rel.find('\\') != std::string::npos) {
            fe.local_rel = fe.rel;
            std::replace(fe.rel.begin(), fe.rel.end(), '\\', '/');
        }
        fe.tid = core::transfer_id(root + "/" + fe.rel, fe.size);
        out.push_back(std::move(fe));
    }
    auto walk_sub = [&](const std::string& name, std::deque<Api::FileEntry>& into, bool split_below) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, rel_prefix + name + "/", root, into, split_below);
    };
    if (!split || subdirs.size() < 2) {
        for (const std::string& name : subdirs) walk_sub(name, out, split);
        return;
    }
    std::vector<std::deque<Api::FileEntry>> parts(subdirs.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < subdirs.size();) walk_sub(subdirs[i], parts[i], false);
    };
    std::exception_ptr helper_failed;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                work();
            } catch (...) {
                helper_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: this one walks them all.
    }
    try {
        work();
    } catch (...) {
        if (helper.joinable()) helper.join();
        throw;
    }
    if (helper.joinable()) helper.join();
    if (helper_failed) std::rethrow_exception(helper_failed);
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
}

// The batch offer, written entry by entry: no document of a hundred thousand entries is built.
// Without a PIN when `pin` is empty.
// `proof` is {"pin": PIN} for a plain receiver; inside the encrypted channel, where the exchange
// proved the PIN, it is {"device": this device's id}.
std::string offer_text(const Api::Manifest& m, const json& proof, std::int64_t total) {
    json head;
    head["type"] = "offer";
    head["v"] = 2;
    for (const auto& [key, value] : proof.items()) head[key] = value;
    head["root"] = m.root;
    head["is_folder"] = m.is_folder;
    head["count"] = m.files.size();
    head["total"] = total;
    std::string out = core::dump_ascii(head);
    out.pop_back();  // the closing brace: the list of files follows
    out += R"(,"files":[)";
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const auto& f = m.files[i];
        out += i ? R"(,{"rel":)" : R"({"rel":)";
        core::append_json_string(out, f.rel);
        out += R"(,"size":)";
        out += std::to_string(f.size);
        out += R"(,"tid":)";
        core::append_json_string(out, f.tid);
        out += '}';
    }
    out += "]}";
    return out;
}

// A file's header with its length prefix, added to `out` without a document.
void append_header_frame(std::string& out, const Api::FileEntry& f) {
    const std::size_t start = out.size();
    out.append(4, '\0');
    out += R"({"type":"file","tid":)";
    core::append_json_string(out, f.tid);
    out += R"(,"size":)";
    out += std::to_string(f.size);
    out += '}';
    const auto n = static_cast<std::uint32_t>(out.size() - start - 4);
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
}

// The open folder of the files being sent. Files come grouped by folder, so each folder is opened
// once and its files by name, without resolving every file's whole path.
class FolderCache {
public:
    explicit FolderCache(const Api::Manifest& m) : m_(m) {}
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;
    ~FolderCache() {
        if (fd_ >= 0) ::close(fd_);
    }
    core::InFile open(const Api::FileEntry& f) {
        if (!m_.is_folder) return core::InFile(m_.base);
        const std::string& rel = f.local_rel.empty() ? f.rel : f.local_rel;
        const auto slash = rel.rfind('/');
        const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
        if (!opened_ || dir != dir_) {
            if (fd_ >= 0) ::close(fd_);
            const fs::path path = dir.empty() ? m_.base : m_.base / dir;
            fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            dir_ = dir;
            opened_ = true;
        }
        if (fd_ < 0) return core::InFile(m_.base / rel);  // fails with the file's own path in its words
        return core::InFile(fd_, rel.substr(slash == std::string::npos ? 0 : slash + 1));
    }

private:
    const Api::Manifest& m_;
    std::string dir_;
    bool opened_ = false;
    int fd_ = -1;
};

std::string label_of(const Api::Manifest& m) {
    return m.is_folder ? m.root + " · " + std::to_string(m.files.size()) + " dosya" : m.root;
}

}  // namespace

Api::Manifest Api::_build_manifest(const fs::path& path) {
    Manifest m;
    m.base = path;
    if (fs::is_regular_file(path)) {
        m.root = path.filename().string();
        m.is_folder = false;
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        m.files.push_back(FileEntry{m.root, size, core::transfer_id(m.root, size), ""});
        return m;
    }
    fs::path trimmed = path;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    m.root = trimmed.filename().string();
    if (m.root.empty() || m.root == "." || m.root == "..") m.root = fs::weakly_canonical(trimmed).filename().string();
    if (m.root.empty()) m.root = "klasor";
    m.is_folder = true;
    // An unreadable folder lists nothing, and is then sent as an empty folder would be: refused.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
        walk(fd, "", m.root, m.files, true);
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
    std::optional<bool> secure;  // known once the receiver has answered the secure hello
    auto status = [this, id, &m, &path, &secure](const std::string& state, const std::string& msg,
                                                  json extra = json::object()) {
        const std::string name = m.root.empty() ? fs::path(path).filename().string() : m.root;
        extra["state"] = state;
        extra["msg"] = msg;
        extra["id"] = id;
        extra["name"] = name;
        if (secure) extra["secure"] = *secure;
        _emit("send_status", extra);
    };
    const std::string ip = as_text(ip_arg);
    std::int64_t total = 0;
    // A failure after Cancel was asked for is the cancel: recorded and told as such.
    bool was_cancelled = false;  // kept when the socket closes, which forgets the transfer's id
    auto fail = [&](const std::string& msg) {
        if (was_cancelled || _transfer_cancelled(id)) {
            _add_hist("send", m.root, total, ip, "cancelled", path, m.is_folder, m.files.size(), nullptr, "",
                      secure.value_or(false));
            return status("cancelled", "Cancelled — the receiver keeps what arrived, and sending it again resumes");
        }
        _add_hist("send", m.root, total, ip, "failed", path, m.is_folder, m.files.size(), nullptr, "",
                  secure.value_or(false));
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
    // Said here, before connecting, rather than by the receiver after the offer has travelled.
    if (const std::string too_large = core::offer_too_large(m.files.size(), 0); !too_large.empty())
        return fail(too_large);
    const std::string pin = as_text(pin_arg);
    std::string offer = offer_text(m, json{{"device", core::get_device_id()}}, total);
    if (const std::string too_large = core::offer_too_large(m.files.size(), offer.size()); !too_large.empty())
        return fail(too_large);

    net::Socket sock;
    // Unregistered before it closes, so neither ~Api nor Cancel shuts down a descriptor that is
    // being closed.
    _transfer_open(id);
    core::ScopeExit close_sock([&] {
        was_cancelled = was_cancelled || _transfer_cancelled(id);
        _transfer_close(id);
        _untrack(&sock);
        sock.close();
    });
    try {
        status("connecting", "Connecting to " + ip + ":" + std::to_string(*port) + "…");
        auto open_connection = [&] {
            sock = net::Socket::connect(ip, static_cast<int>(*port), CONNECT_TIMEOUT);
            _track(&sock);
            _transfer_attach(id, &sock);
            // While the receiving user decides there is no time limit; keepalive still notices a
            // receiver that vanished. Every other wait has the receiver's idle time-out.
            sock.enable_keepalive();
        };
        open_connection();

        // Always the secure hello first: a receiver that answers as a plain one is never sent
        // anything more without the user's consent, and never where encryption is required.
        status("securing", "Securing…");
        sock.set_idle_timeout(_idle_timeout.load());
        const core::HandshakeResult hs = core::secure_handshake_sender(sock, pin);
        switch (hs.outcome) {
        case core::HandshakeOutcome::ok:
            sock.start_tls(net::TlsRole::client, hs.psk.bytes);
            secure = true;
            _remember_secure(ip, static_cast<int>(*port), "");
            status("secure", "🔒 Secure connection (PIN verified)", json{{"cipher", sock.tls_cipher()}});
            break;
        case core::HandshakeOutcome::peer_plain: {
            secure = false;
            // The probe's connection is done with; the transfer stays open for Cancel meanwhile.
            _transfer_attach(id, nullptr);
            _untrack(&sock);
            sock.close();
            if (const std::string why = _plain_forbidden(ip, static_cast<int>(*port)); !why.empty()) return fail(why);
            const bool send_plain = _wait_plain_answer(id, [&] {
                status("plain_peer", "This receiver does not support encryption. Send unencrypted?");
            });
            if (!send_plain) {
                _add_hist("send", m.root, total, ip, "cancelled", path, m.is_folder, count, nullptr, "", false);
                return status("cancelled", "Cancelled — nothing was sent");
            }
            open_connection();
            status("plain", "⚠ Unencrypted transfer");
            offer = offer_text(m, json{{"pin", pin}}, total);  // an older receiver tests the PIN in the offer
            break;
        }
        case core::HandshakeOutcome::wrong_pin:
            // A refusal, as a wrong PIN always was; worded for an impostor, who can send it too.
            close_sock.now();
            return status("rejected", "Wrong PIN (or not the receiver you meant)");
        case core::HandshakeOutcome::unproven:
            close_sock.now();
            return fail("Receiver did not prove the PIN — nothing was sent");
        case core::HandshakeOutcome::refused:
            close_sock.now();
            return status("rejected", core::clip(hs.detail, LOG_QUOTE_LIMIT));
        case core::HandshakeOutcome::malformed:
        case core::HandshakeOutcome::closed:
            close_sock.now();
            return fail("Secure handshake failed: " + core::clip(hs.detail, LOG_QUOTE_LIMIT));
        }
        sock.set_idle_timeout(std::chrono::milliseconds(0));

        core::send_frame(sock, offer);
        std::string().swap(offer);
        status("waiting", "Waiting for the other side to accept…");

        // Held bytes of each file, read from the answer without a document of its members. The
        // answer lists the ids in offer order, so each is first looked for where the last one
        // ended; only an answer in another order costs a look-up table.
        std::vector<std::int64_t> offsets(m.files.size(), 0);
        std::size_t next = 0;
        std::unordered_map<std::string_view, std::size_t> by_tid;
        auto index_of = [&](const std::string& tid) -> std::size_t {
            if (next < m.files.size() && m.files[next].tid == tid) return next++;
            if (by_tid.empty()) {
                by_tid.reserve(m.files.size());
                for (std::size_t i = 0; i < m.files.size(); ++i) by_tid.emplace(m.files[i].tid, i);
            }
            const auto it = by_tid.find(tid);
            return it == by_tid.end() ? m.files.size() : it->second;
        };
        const json resp = core::read_streamed(core::recv_frame(sock, core::MAX_MESSAGE), core::RESPONSE_LIMITS,
                                              {"have", true}, [&](std::string& tid, json& held) {
                                                  const std::size_t i = index_of(tid);
                                                  if (i < offsets.size()) offsets[i] = as_int(held).value_or(0);
                                              });
        decltype(by_tid)().swap(by_tid);
        sock.set_idle_timeout(_idle_timeout.load());
        if (sock.is_tls()) {
            if (const std::string device = device_of(resp); !device.empty()) _remember_secure("", 0, device);
        }
        if (resp.value("accept", json(false)) != true) {
            const json reason = resp.value("reason", json(nullptr));
            close_sock.now();
            return status("rejected", reason.is_null() ? std::string("declined") : core::clip(as_text(reason), LOG_QUOTE_LIMIT));
        }

        std::int64_t base = 0;
        for (std::size_t i = 0; i < m.files.size(); ++i) {
            std::int64_t& off = offsets[i];
            if (off < 0 || off > m.files[i].size) off = 0;
            base += off;
        }
        std::int64_t sent = base;
        std::vector<char> small(SMALL_FILE);
        std::string batch;  // headers and small files not yet handed to the socket
        FolderCache folders(m);
        auto flush = [&] {
            if (batch.empty()) return;
            sock.send_all(batch.data(), batch.size());
            batch.clear();
        };
        const double t0 = core::now_seconds();
        _emit_progress("send_progress", label, sent, total, base, t0, id);

        for (std::size_t i = 0; i < m.files.size(); ++i) {
            const auto& f = m.files[i];
            std::int64_t remaining = f.size - offsets[i];
            if (remaining == 0) {
                append_header_frame(batch, f);
                if (batch.size() >= SEND_BATCH) flush();
                continue;
            }
            const std::string display = m.is_folder ? m.root + " › " + f.rel : f.rel;
            core::InFile in = folders.open(f);
            // Its length and last write before and after: a file rewritten meanwhile, even at the
            // same length, would arrive as a mix of old and new.
            const core::FileStamp before = in.stamp();
            if (before.size != f.size) throw changed_while_sending(f);
            std::int64_t pos = offsets[i];
            if (remaining <= static_cast<std::int64_t>(small.size())) {
                // A small file goes out read, not spliced, together with its header: for a few
                // kilobytes a copy costs less than a splice and a second system call.
                const auto want = static_cast<std::size_t>(remaining);
                if (in.read_at(small.data(), want, pos) != want || in.stamp() != before) throw changed_while_sending(f);
                append_header_frame(batch, f);
                batch.append(small.data(), want);
                if (batch.size() >= SEND_BATCH) flush();
                sent += remaining;
                _emit_progress("send_progress", display, sent, total, base, t0, id);
                continue;
            }
            append_header_frame(batch, f);
            flush();
            while (remaining > 0) {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, remaining));
                const std::size_t n = sock.send_file(in.fd(), pos, want);
                if (n == 0) throw changed_while_sending(f);  // it shrank
                pos += static_cast<std::int64_t>(n);
                remaining -= static_cast<std::int64_t>(n);
                sent += static_cast<std::int64_t>(n);
                _emit_progress("send_progress", display, sent, total, base, t0, id);
            }
            if (in.stamp() != before) throw changed_while_sending(f);
        }
        flush();

        json done;
        try {
            done = core::recv_json(sock);
        } catch (const net::IdleTimeout&) {
            throw std::runtime_error("The receiver did not answer after the data was sent");
        }
        if (!done.is_object() || done.value("ok", json(false)) != true) {
            const std::string reason = core::failure_reason(done);
            throw std::runtime_error(reason.empty() ? "The receiver did not confirm the transfer"
                                                    : core::clip(reason, LOG_QUOTE_LIMIT));
        }
        close_sock.now();
        status("done", "Transfer complete");
        _emit("send_done", json{{"name", m.root}});
        _add_hist("send", m.root, total, ip, "completed", path, m.is_folder, count, nullptr, "", secure.value_or(false));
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
    } catch (const std::system_error& e) {
        // A receiver that stops the transfer says why before it closes: the stream breaks, and the
        // reason waits behind it.
        std::string reason;
        if (e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset)
            reason = core::failure_reason(sock, REASON_WAIT);
        close_sock.now();
        fail(reason.empty() ? std::string(e.what()) : core::clip(reason, LOG_QUOTE_LIMIT));
    } catch (const std::exception& e) {
        close_sock.now();
        fail(e.what());
    }
}

}  // namespace app
