#include "phone_upload/server.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/url/params_view.hpp>

#include "core/addresses.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/place.h"
#include "core/service.h"
#include "core/text.h"
#include "net/http_server.h"
#include "phone_upload/access_key.h"
#include "phone_upload/batch.h"
#include "phone_upload/naming.h"
#include "phone_upload/page.h"
#include "phone_upload/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace phone_upload {

namespace fs = std::filesystem;
using core::json;

namespace {

constexpr const char* SHORT_BODY = "baglanti yarida kesildi";
// Enough bytes for PAGE_LOG_LIMIT characters of any UTF-8 text, replaced bytes included.
constexpr std::size_t PAGE_LOG_BYTES = 4 * PAGE_LOG_LIMIT + 4;

// The request target split into its path (compared as sent) and its query parameters: decoded as
// UTF-8 ("+" is a space), empty values ignored, the first value of a repeated name kept.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;

    std::string get(const std::string& name) const {
        for (const auto& [k, v] : params)
            if (k == name) return v;
        return {};
    }
};

Target split_target(const std::string& target) {
    Target t;
    const auto q = target.find('?');
    t.path = target.substr(0, q);
    if (q == std::string::npos) return t;
    try {
        const boost::urls::params_view params(std::string_view(target).substr(q + 1),
                                              boost::urls::encoding_opts(true));
        for (const auto& p : params) {
            if (p.value.empty()) continue;
            t.params.emplace_back(core::decode_utf8_lossy(p.key), core::decode_utf8_lossy(p.value));
        }
    } catch (const std::exception&) {
        // A query that is not valid carries no parameters, so no key: the request is refused.
        t.params.clear();
    }
    return t;
}


void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The last component of the receive folder, shown on the page.
std::string folder_label(std::string folder) {
#ifdef _WIN32
    constexpr const char* SEPARATORS = "/\\";
#else
    constexpr const char* SEPARATORS = "/";
#endif
    const std::string original = folder;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (const auto pos = folder.find_last_of(SEPARATORS); pos != std::string::npos) folder.erase(0, pos + 1);
    return folder.empty() ? original : folder;
}

// Characters a batch label may not hold, each becoming a space.
std::string clean_label(std::string label) {
    for (char& c : label) {
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            case '\r': case '\n': case '\t': c = ' '; break;
            default: break;
        }
    }
    return std::string(core::strip_blanks(label));
}

net::HttpResponse empty_ok() { return net::HttpResponse::ok(); }

}  // namespace

std::string page_log_text(const std::string& raw) { return utf8_prefix(core::decode_utf8_lossy(raw), PAGE_LOG_LIMIT); }

PhoneUploadServer::PhoneUploadServer(FolderGetter folder_getter, Emit emit, int port)
    : folder_getter(std::move(folder_getter)), emit(std::move(emit)) {
    net::HttpServerOptions options;
    options.address = BIND_ADDRESS;
    options.port = port;
    options.server_token = SERVER_TOKEN;
    options.header_timeout = std::chrono::seconds(60);
    options.read_timeout = STALL_TIMEOUT;
    options.body_limit = std::nullopt;  // uploads of any size are streamed to disk
    // A phone uploads one file at a time; a few phones at once fit well within these.
    options.limits = net::ConnectionLimits{64, 16};
    httpd = std::make_unique<net::HttpServer>(
        options, [this](const net::HttpRequest& req, net::BodyReader& body) { return _handle(req, body); });
}

PhoneUploadServer::~PhoneUploadServer() = default;

std::string PhoneUploadServer::start() {
    (void)ACCESS_KEY();  // loaded before the first request can need it
    // Uploads cut off by a receiver that was killed can never complete; their part files go.
    if (folder_getter) {
        const std::string folder = folder_getter();
        if (!folder.empty()) sweep_stale_parts(folder);
    }
    httpd->start();
    return url();
}

void PhoneUploadServer::stop() {
    try {
        httpd->stop();
    } catch (...) {
        // Stopping never fails for the owner.
    }
}

bool PhoneUploadServer::running() const { return httpd->running(); }

int PhoneUploadServer::bound_port() const { return httpd->port(); }

std::string PhoneUploadServer::local_ip() { return core::get_local_ip(); }

std::string PhoneUploadServer::url() const { return url_for(local_ip()); }

std::string PhoneUploadServer::url_for(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(bound_port()) + "/?k=" + url_key() + "&v=" + core::APP_VERSION;
}

void PhoneUploadServer::_send(const std::string& event, const json& payload) noexcept {
    try {
        if (emit) emit(event, payload);
    } catch (...) {
        // The owner's failure must not break a request.
    }
}

net::HttpResponse PhoneUploadServer::_handle(const net::HttpRequest& req, net::BodyReader& body) {
    if (req.method != "GET" && req.method != "POST") return net::HttpResponse::error(501);
    const Target target = split_target(req.target);
    if (!key_matches(target.get("k"))) return net::HttpResponse::error(403, "Forbidden");
    if (req.method == "GET") {
        if (target.path == "/" || target.path == "/index.html") return _page();
        return net::HttpResponse::error(404);
    }
    if (target.path == "/plog") return _page_log(req, body);
    if (target.path == "/up") return _upload(req, body);
    return net::HttpResponse::error(404);
}

net::HttpResponse PhoneUploadServer::_page() {
    const std::string folder = folder_getter ? folder_getter() : std::string();
    std::string page(PAGE);
    // Both are text on the page; escaping keeps a folder named like markup from becoming markup.
    replace_all(page, "__HOST__", net::html_escape(platform::host_name()));
    replace_all(page, "__FOLDER__", net::html_escape(folder.empty() ? std::string() : folder_label(folder)));
    auto res = net::HttpResponse::ok(std::move(page), "text/html; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.headers.emplace_back("Pragma", "no-cache");
    res.headers.emplace_back("Expires", "0");
    return res;
}

net::HttpResponse PhoneUploadServer::_page_log(const net::HttpRequest& req, net::BodyReader& body) {
    if (!req.header("Transfer-Encoding").empty()) return net::HttpResponse::error(411, "Length Required");
    std::string msg;
    if (!req.bad_content_length) {
        // Only the bytes that can make up the kept characters are read; the rest is left unread.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(req.content_length.value_or(0), PAGE_LOG_BYTES));
        std::string raw(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            const auto n = body.read(raw.data() + got, want - got);
            if (n == 0) break;
            got += n;
        }
        raw.resize(got);
        msg = page_log_text(raw);
    }
    _send("phone_log", json{{"msg", msg}});
    return empty_ok();
}

net::HttpResponse PhoneUploadServer::_upload(const net::HttpRequest& req, net::BodyReader& body) {
    const std::string folder = folder_getter ? folder_getter() : std::string();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return net::HttpResponse::error(503, "No receive folder");

    const Target target = split_target(req.target);
    const std::string raw_name = target.get("name");
    const std::string name = safe_name(raw_name.empty() ? FALLBACK_NAME : raw_name);
    const std::string label = clean_label(target.get("label"));
    const std::string client_batch = utf8_prefix(target.get("batch"), CLIENT_BATCH_LIMIT);

    // Assigned before any of the body is read: a failed upload still uses up its index.
    const BatchSlot slot = _batch_for_new_upload(label, client_batch);

    if (req.bad_content_length) return net::HttpResponse::no_answer();
    // Only a body of announced length is taken: a chunked or unannounced body would otherwise be
    // stored as an empty file and answered as a success.
    if (!req.header("Transfer-Encoding").empty() || !req.content_length)
        return net::HttpResponse::error(411, "Length Required");
    const std::uint64_t size = *req.content_length;

    CreatedFile dest;  // the part file while the body arrives
    fs::path final_path;
    try {
        dest = create_part(folder);
        // The body goes from the socket to the file without a copy through this process; one
        // progress event per READ_CHUNK.
        const auto fd = platform::native_file(dest.file.get());
        std::uint64_t done = 0, reported = 0;
        bool ended = false;
        while (done < size && !ended) {
            const std::uint64_t goal = std::min<std::uint64_t>(size, done + READ_CHUNK);
            while (done < goal) {
                const std::size_t n = body.read_to_file(fd, static_cast<std::size_t>(goal - done));
                if (n == 0) {
                    ended = true;  // closed early, stalled or cut off
                    break;
                }
                done += n;
            }
            if (done > reported) {
                reported = done;
                _send("phone_progress", json{{"name", name}, {"done", done}, {"size", size}});
            }
        }
        errno = 0;
        if (std::fclose(dest.file.release()) != 0) throw std::system_error(errno ? errno : EIO, std::generic_category());
        if (done < size) throw std::runtime_error(SHORT_BODY);
        final_path = core::place_no_replace(dest.path, folder, name);
    } catch (const std::exception& e) {
        dest.file.reset();
        if (!dest.path.empty()) fs::remove(dest.path, ec);
        _send("phone_error", json{{"name", name}, {"error", e.what()}});
        return net::HttpResponse::error(500, "Upload failed");
    }

    _batch().finished(core::now_seconds());
    _send("phone_done", json{{"name", name},
                             {"size", size},
                             {"path", final_path.string()},
                             {"batch", slot.id},
                             {"batch_index", slot.index},
                             {"batch_label", slot.label}});
    return empty_ok();
}

}  // namespace phone_upload
