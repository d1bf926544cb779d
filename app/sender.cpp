#include "app/sender.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "app/history.h"
#include "app/json_args.h"
#include "app/manifest.h"
#include "app/security.h"
#include "app/transfers.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/json_file.h"
#include "core/names.h"
#include "platform/paths.h"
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
std::runtime_error changed_while_sending(const FileEntry& f) {
    return std::runtime_error("File changed while sending: " + f.rel);
}

// The batch offer, written entry by entry: no document of a hundred thousand entries is built.
// Without a PIN when `pin` is empty.
// `proof` is {"pin": PIN} for a plain receiver; inside the encrypted channel, where the exchange
// proved the PIN, it is {"device": this device's id}.
std::string offer_text(const Manifest& m, const json& proof, std::int64_t total) {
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
void append_header_frame(std::string& out, const FileEntry& f) {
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
    explicit FolderCache(const Manifest& m) : m_(m) {}
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;
    core::InFile open(const FileEntry& f) {
        if (!m_.is_folder) return core::InFile(m_.base);
        const std::string& rel = f.local_rel.empty() ? f.rel : f.local_rel;
        const auto slash = rel.rfind('/');
        const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
        if (!opened_ || dir != dir_) {
            const fs::path path = dir.empty() ? m_.base : m_.base / platform::path_from_utf8(dir);
            try {
                folder_ = core::SafeDir::open(path);
            } catch (const std::exception&) {
                folder_ = core::SafeDir();
            }
            dir_ = dir;
            opened_ = true;
        }
        // Without its folder the file fails with its own path in its words.
        if (!folder_.valid()) return core::InFile(m_.base / platform::path_from_utf8(rel));
        return core::InFile(folder_.fd(), rel.substr(slash == std::string::npos ? 0 : slash + 1));
    }

private:
    const Manifest& m_;
    std::string dir_;
    bool opened_ = false;
    core::SafeDir folder_;
};

std::string label_of(const Manifest& m) {
    return m.is_folder ? m.root + " · " + std::to_string(m.files.size()) + " dosya" : m.root;
}

}  // namespace

Sender::Sender(Events& events, Transfers& transfers, History& history, Security& security)
    : events_(events), transfers_(transfers), history_(history), security_(security) {}

Sender::~Sender() { join(); }

void Sender::join() { workers_.wait_all(); }

json Sender::path_info(const std::string& path) {
    try {
        const fs::path p = platform::path_from_utf8(path);
        if (p.empty()) return nullptr;
        if (fs::is_regular_file(p)) {
            const auto size = static_cast<std::int64_t>(fs::file_size(p));
            return json{{"name", platform::utf8_of(p.filename())}, {"size", size}, {"human", core::human(double(size))},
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

json Sender::send(const std::string& path, const std::string& ip, std::optional<std::int64_t> port,
                  const std::string& pin) {
    std::error_code ec;
    const fs::path p = platform::path_from_utf8(path);
    if (path.empty() || !(fs::is_regular_file(p, ec) || fs::is_directory(p, ec)))
        return json{{"ok", false}, {"error", "File/folder not found"}};
    const std::int64_t id = transfers_.new_id();
    {
        std::lock_guard lk(m_);
        running_.insert(id);
    }
    try {
        workers_.spawn([this, path, ip, port, pin, id] {
            try {
                _send_worker(path, ip, port, pin, id);
            } catch (const std::exception& e) {
                events_.emit("send_status", json{{"state", "error"}, {"msg", e.what()}, {"id", id}});
            }
            std::lock_guard lk(m_);
            running_.erase(id);
            ended_.notify_all();
        });
    } catch (const std::exception&) {
        std::lock_guard lk(m_);
        running_.erase(id);
        throw;
    }
    return json{{"ok", true}, {"id", id}};
}

void Sender::wait(std::int64_t id) {
    std::unique_lock lk(m_);
    ended_.wait(lk, [&] { return running_.count(id) == 0; });
}

void Sender::_send_worker(std::string path, std::string ip, std::optional<std::int64_t> port, std::string pin,
                          std::int64_t id) {
    Manifest m;
    std::optional<bool> secure;  // known once the receiver has answered the secure hello
    auto status = [this, id, &m, &path, &secure](const std::string& state, const std::string& msg,
                                                  json extra = json::object()) {
        const std::string name = m.root.empty() ? platform::utf8_of(platform::path_from_utf8(path).filename()) : m.root;
        extra["state"] = state;
        extra["msg"] = msg;
        extra["id"] = id;
        extra["name"] = name;
        if (secure) extra["secure"] = *secure;
        events_.emit("send_status", extra);
    };
    std::int64_t total = 0;
    // A failure after Cancel was asked for is the cancel: recorded and told as such.
    bool was_cancelled = false;  // kept when the socket closes, which forgets the transfer's id
    auto fail = [&](const std::string& msg) {
        if (was_cancelled || transfers_.cancelled(id)) {
            history_._add_hist("send", m.root, total, ip, "cancelled", path, m.is_folder, m.files.size(), nullptr, "",
                      secure.value_or(false));
            return status("cancelled", "Cancelled — the receiver keeps what arrived, and sending it again resumes");
        }
        history_._add_hist("send", m.root, total, ip, "failed", path, m.is_folder, m.files.size(), nullptr, "",
                  secure.value_or(false));
        status("error", msg);
    };
    try {
        m = _build_manifest(platform::path_from_utf8(path));
    } catch (const std::exception& e) {
        // The item vanished or became unreadable after it was chosen: a failed send, said plainly.
        m.root = platform::utf8_of(platform::path_from_utf8(path).filename());
        return fail(e.what());
    }
    for (const auto& f : m.files) total += f.size;
    const auto count = static_cast<std::int64_t>(m.files.size());
    const std::string label = label_of(m);

    if (!port) return status("error", "Port must be a number");
    if (count == 0) return status("error", "Folder is empty");
    // Said here, before connecting, rather than by the receiver after the offer has travelled.
    if (const std::string too_large = core::offer_too_large(m.files.size(), 0); !too_large.empty())
        return fail(too_large);
    std::string offer = offer_text(m, json{{"device", core::get_device_id()}}, total);
    if (const std::string too_large = core::offer_too_large(m.files.size(), offer.size()); !too_large.empty())
        return fail(too_large);

    net::Socket sock;
    // Unregistered before it closes, so neither the engine's shutdown nor Cancel shuts down a descriptor that is
    // being closed.
    transfers_.open(id);
    core::ScopeExit close_sock([&] {
        was_cancelled = was_cancelled || transfers_.cancelled(id);
        transfers_.close(id);
        transfers_.untrack(&sock);
        sock.close();
    });
    try {
        status("connecting", "Connecting to " + ip + ":" + std::to_string(*port) + "…");
        auto open_connection = [&] {
            sock = net::Socket::connect(ip, static_cast<int>(*port), CONNECT_TIMEOUT);
            transfers_.track(&sock);
            transfers_.attach(id, &sock);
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
            security_.remember_secure(ip, static_cast<int>(*port), "");
            status("secure", "🔒 Secure connection (PIN verified)", json{{"cipher", sock.tls_cipher()}});
            break;
        case core::HandshakeOutcome::peer_plain: {
            secure = false;
            // The probe's connection is done with; the transfer stays open for Cancel meanwhile.
            transfers_.attach(id, nullptr);
            transfers_.untrack(&sock);
            sock.close();
            if (const std::string why = security_.plain_forbidden(ip, static_cast<int>(*port)); !why.empty()) return fail(why);
            const bool send_plain = security_.wait_plain_answer(
                id, [&] { status("plain_peer", "This receiver does not support encryption. Send unencrypted?"); },
                [&] { return transfers_.cancelled(id); });
            if (!send_plain) {
                history_._add_hist("send", m.root, total, ip, "cancelled", path, m.is_folder, count, nullptr, "", false);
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
            return status("rejected", core::clip(hs.detail, core::LOG_QUOTE_LIMIT));
        case core::HandshakeOutcome::malformed:
        case core::HandshakeOutcome::closed:
            close_sock.now();
            return fail("Secure handshake failed: " + core::clip(hs.detail, core::LOG_QUOTE_LIMIT));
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
            if (const std::string device = Security::device_of(resp); !device.empty())
                security_.remember_secure("", 0, device);
        }
        if (resp.value("accept", json(false)) != true) {
            const json reason = resp.value("reason", json(nullptr));
            close_sock.now();
            return status("rejected", reason.is_null() ? std::string("declined") : core::clip(as_text(reason), core::LOG_QUOTE_LIMIT));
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
        events_.progress("send_progress", label, sent, total, base, t0, id);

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
                events_.progress("send_progress", display, sent, total, base, t0, id);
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
                events_.progress("send_progress", display, sent, total, base, t0, id);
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
                                                    : core::clip(reason, core::LOG_QUOTE_LIMIT));
        }
        close_sock.now();
        status("done", "Transfer complete");
        events_.emit("send_done", json{{"name", m.root}});
        history_._add_hist("send", m.root, total, ip, "completed", path, m.is_folder, count, nullptr, "", secure.value_or(false));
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
        fail(reason.empty() ? std::string(e.what()) : core::clip(reason, core::LOG_QUOTE_LIMIT));
    } catch (const std::exception& e) {
        close_sock.now();
        fail(e.what());
    }
}

}  // namespace app
