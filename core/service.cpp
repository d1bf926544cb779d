/*
 * Sends one JSON request per call to the service with libcurl and turns every outcome into a
 * status and a JSON body instead of an exception. _api builds an easy handle with headers,
 * protocol limits and callbacks that all fill one Transfer. perform then drives that handle
 * through its own multi handle, polling in short slices so the owner's cancel flag and the idle
 * limit are checked between waits. The answer bytes are repaired to valid UTF-8 and parsed within
 * ANSWER_LIMITS, and the api_ methods read only named members of the result through member and
 * is_set.
 */
#include "core/service.h"

#include "core/bounded_json.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/json_file.h"

namespace core {

namespace {

// A larger answer is no answer from this service; it only guards memory.
constexpr std::size_t MAX_BODY = 8u * 1024 * 1024;

// Runs curl_global_init at most once per process, on whichever thread gets here first; _api calls
// it before every request, so no separate start-up step is needed.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// What arrived so far, and when the transfer last moved in either direction.
struct Transfer {
    const std::atomic<bool>* cancel = nullptr;  // the owner is closing: give up at once
    std::string body;
    // Set only by on_data when the body would pass MAX_BODY, so _api can tell that abort apart
    // from other failures.
    bool too_large = false;
    // Moved forward by each callback that sees bytes; perform measures idle time from it, and _api
    // resets it just before starting.
    Clock::time_point last_activity = Clock::now();
    // Upload count last seen by on_progress, so that only a change in it counts as activity.
    curl_off_t sent = 0;
};

// Write callback. Returning anything but the chunk's length makes libcurl end the transfer with an
// error, which is how the size limit stops it; e.g. with 10 bytes of room left, a 16-byte chunk is
// refused whole.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t len = size * n;
    t->last_activity = Clock::now();
    if (t->body.size() + len > MAX_BODY) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, len);
    return len;
}

// Header callback: the headers themselves are not kept, but their arrival still counts as
// activity. Returning the full length lets the transfer go on.
std::size_t on_header(char*, std::size_t size, std::size_t n, void* userdata) {
    static_cast<Transfer*>(userdata)->last_activity = Clock::now();
    return size * n;
}

// Called only because CURLOPT_NOPROGRESS is off. Only upload progress marks activity here, since
// incoming bytes already reach on_data; returning 0 never aborts.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userdata);
    if (ulnow != t->sent) {
        t->sent = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the prepared handle until it ends or `limit` passes without any data moving; libcurl's own
// low-speed check averages over several seconds, so the idle time is measured here.
CURLcode perform(CURL* c, Transfer& t, std::chrono::milliseconds limit, bool& idle_timeout) {
    // A multi handle for each request lets the loop below wait in bounded slices between its
    // checks.
    std::unique_ptr<CURLM, MultiFree> m(curl_multi_init());
    // Failing here reports out of memory with idle_timeout and too_large still false, so _api
    // shows curl's own text for that code.
    if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // Once nothing is running the handle has finished, and its DONE message carries the real
        // result, such as a connection or redirect error.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m.get(), &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (t.cancel && t.cancel->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Idle time runs from the last byte moved, not from the start, so a long but steady
        // download never times out here.
        const auto idle = Clock::now() - t.last_activity;
        if (idle >= limit) {
            idle_timeout = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // Waits until the idle limit would be reached plus 1 ms, so the next check lands past it;
        // e.g. with a 12000 ms limit and 11950 ms idle, wait is 51 ms, and longer waits are cut to
        // 200.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
        // Short slices, so a cancel is seen within a fifth of a second.
        curl_multi_poll(m.get(), nullptr, 0, static_cast<int>(std::min<long long>(wait, 200)), nullptr);
    }
    // The easy handle leaves the multi handle before the multi handle is cleaned up, so _api can
    // still read info from it and free it afterwards.
    curl_multi_remove_handle(m.get(), c);
    return result;
}

// A service answer within modest limits: what the service sends are small flat objects.
constexpr JsonLimits ANSWER_LIMITS{32, 1024, 100'000};

// Gives null when obj is not an object or lacks the key, so callers can test any answer shape
// without an exception.
json member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// Status 0 marks that no HTTP answer arrived; the text under error is what api_login passes on as
// its message.
ApiResult failure(const std::string& text) { return {0, json{{"error", text}}}; }

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Malformed text and text over ANSWER_LIMITS both throw in parse_bounded; both become nullopt, so
// callers treat them alike.
std::optional<json> parse_service_answer(const std::string& text) {
    try {
        return parse_bounded(text, ANSWER_LIMITS);
    } catch (const std::exception&) {
        return std::nullopt;  // not JSON, or over the limits: read as no JSON answer
    }
}

// Truthiness rule: 0, 0.0, false, "", [] and {} are unset, while "0", [0] and {"a": null} are set.
bool is_set(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // arrays, objects, binary
}

// Valid UTF-8 comes back unchanged; e.g. a lone 0xFF byte between two letters comes back as those
// letters around U+FFFD.
std::string decode_utf8_lossy(const std::string& bytes) {
    // nlohmann's serialiser replaces each invalid sequence with U+FFFD; reading the result back
    // gives the repaired text.
    const std::string quoted = json(bytes).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(quoted).get<std::string>();
}

ServiceClient::ServiceClient(std::string base, Timeouts timeouts)
    : base_(std::move(base)), timeouts_(timeouts) {}

// Every path out, including exceptions, ends in an ApiResult, and the OpenSSL thread state is
// released on each of them by the guard below.
ApiResult ServiceClient::_api(const std::string& path, const std::optional<json>& payload,
                              const std::optional<std::string>& token, const std::string& method,
                              std::optional<std::chrono::milliseconds> timeout) const {
    // Requests mostly run on short-lived threads that may still be ending while the process exits;
    // releasing this thread's OpenSSL state now leaves nothing behind for that moment.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } release;
    try {
        global_init();
        const auto limit = timeout.value_or(timeouts_.normal);
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
        if (!h) return failure("curl_easy_init failed");
        CURL* c = h.get();

        std::unique_ptr<curl_slist, SlistFree> headers;
        // curl_slist_append returns the list's head; ownership moves by release then reset, so the
        // list is freed once. When the append fails the old list stays without that line.
        auto add_header = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next) {
                (void)headers.release();
                headers.reset(next);
            }
        };
        add_header("Content-Type: application/json");
        add_header("Accept: application/json");
        add_header("Expect:");  // no 100-continue round trip
        // An empty token sends no Authorization header at all.
        if (token && !token->empty()) {
            // A token that could end the header line would smuggle headers into the request.
            if (token->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return failure("Invalid token");
            add_header("Authorization: Bearer " + *token);
        }

        // base_ and path are joined as they are, so each path given here begins with "/".
        const std::string url = base_ + path;
        const std::string body = payload ? dump_file_style(*payload) : std::string();
        Transfer transfer;
        // A client without set_cancel leaves this null, which perform reads as never cancelled.
        transfer.cancel = cancel_.get();
        // libcurl writes its detailed failure text here; zeroed, so an empty first byte means it
        // wrote nothing.
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Only HTTP and HTTPS are accepted, for the first request and for each of up to five
        // redirects.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("Vantelo/") + APP_VERSION).c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        // Progress callbacks run only with this off, and on_progress needs them to see upload
        // activity.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        // The time-out bounds the connection and each wait for data; there is no total limit.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
        // With a payload the body is posted and any other method name only replaces the verb;
        // without one, GET is plain and other methods go out bodiless by name.
        if (payload) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        bool idle_timeout = false;
        // Reset just before starting, so time spent building the request is not counted as idle.
        transfer.last_activity = Clock::now();
        const CURLcode rc = perform(c, transfer, limit, idle_timeout);
        // The order picks the text a caller sees: idle time-out first, then the size limit, then
        // curl's buffer or its generic text for the code.
        if (rc != CURLE_OK) {
            if (idle_timeout) return failure("Read timed out (" + std::to_string(limit.count()) + " ms)");
            if (transfer.too_large) return failure("Answer too large");
            return failure(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        }
        // A finished transfer can still leave the code at 0 when no HTTP status line was received.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) return failure("No HTTP answer");

        // Decoding first keeps invalid bytes from failing the parse of a body that is otherwise
        // JSON.
        const std::string text = decode_utf8_lossy(transfer.body);
        auto parsed = parse_service_answer(text);
        // E.g. a 200 with body "ok" becomes {"raw": "ok"}, while a 500 with the same body gives
        // null.
        if (status >= 200 && status < 300) {
            if (parsed) return {static_cast<int>(status), std::move(*parsed)};
            return {static_cast<int>(status), json{{"raw", text}}};
        }
        return {static_cast<int>(status), parsed ? std::move(*parsed) : json(nullptr)};
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

json ServiceClient::api_login(const std::string& email, const std::string& password) const {
    const json payload{{"email", email}, {"password", password}};
    const auto [st, body] = _api("/auth-api.php?action=login", payload, std::nullopt, "POST", timeouts_.normal);
    // Success needs all three tests; token and user are copied as given, null when absent.
    if (st == 200 && body.is_object() && is_set(member(body, "success"))) {
        return json{{"success", true}, {"token", member(body, "token")}, {"user", member(body, "user")}};
    }
    // A body that is not an object counts as empty; without an answer `error` holds the failure.
    json message;
    if (is_set(member(body, "error"))) {
        message = member(body, "error");
    } else if (is_set(member(body, "message"))) {
        message = member(body, "message");
    } else {
        // E.g. a 401 with an empty body gives the fixed text ending in "(HTTP 401)".
        message = "Giris basarisiz (HTTP " + std::to_string(st) + ")";
    }
    return json{{"success", false}, {"message", message}};
}

bool ServiceClient::api_heartbeat(const json& payload, const std::optional<std::string>& token) const {
    return _api("/track-download.php?action=heartbeat", payload, token, "POST", timeouts_.brief).first == 200;
}

std::optional<json> ServiceClient::api_app_version() const {
    const auto [st, body] = _api("/app-version.php?action=get", std::nullopt, std::nullopt, "GET", timeouts_.brief);
    // A missing versions member gives nullopt as well, even when success is set.
    if (st != 200 || !body.is_object() || !is_set(member(body, "success"))) return std::nullopt;
    json versions = member(body, "versions");
    if (versions.is_null()) return std::nullopt;
    return versions;
}

std::optional<json> ServiceClient::api_broadcast() const {
    const auto [st, body] =
        _api("/pricing-api.php?action=get_pricing", std::nullopt, std::nullopt, "GET", timeouts_.brief);
    // Unlike api_app_version, no success member is required here.
    if (st != 200 || !body.is_object()) return std::nullopt;
    json broadcast = member(body, "broadcast");
    if (broadcast.is_null()) return std::nullopt;
    return broadcast;
}

bool ServiceClient::api_qp_log(const json& payload, const std::optional<std::string>& token) const {
    return _api(std::string(QP_ENDPOINT) + "?action=qp_log", payload, token, "POST", timeouts_.brief).first == 200;
}

}  // namespace core
