#include "core/addresses.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/json.h"
#include "core/text.h"
#include "platform/socket.h"
#include "vantelo/settings.h"

namespace core {

namespace {

// An echo service answers a few bytes; anything longer is not an address and is cut off.
constexpr std::size_t MAX_BODY = 4096;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > MAX_BODY) return 0;  // makes the transfer fail
    body->append(data, n);
    return n;
}

// Ends the transfer once the cancel flag (if any) is raised; libcurl asks several times a second.
int check_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    return cancel && cancel->load() ? 1 : 0;
}

// The body of a successful (2xx) GET, or absent.
std::optional<std::string> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                    const std::atomic<bool>* cancel) {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return std::nullopt;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");  // never downgraded by a redirect
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (cancel) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancel);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return std::nullopt;
    return body;
}

bool is_utf8(const std::string& text) {
    try {
        (void)json(text).dump();  // the strict handler throws on ill-formed UTF-8
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

}  // namespace

std::string get_local_ip(const std::string& probe) {
    const std::string target = probe.empty() ? settings::ADDRESS_PROBE : probe;
    const std::string local = platform::local_address_toward(target);
    return local.empty() ? "127.0.0.1" : local;
}

std::optional<std::string> get_public_ip(const std::vector<std::string>& services,
                                         std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    const std::vector<std::string> urls =
        services.empty() ? std::vector<std::string>(std::begin(settings::PUBLIC_IP_SERVICES),
                                                    std::end(settings::PUBLIC_IP_SERVICES))
                         : services;
    for (const std::string& url : urls) {
        if (cancel && cancel->load()) return std::nullopt;
        const std::optional<std::string> body = http_get(url, timeout, cancel);
        if (!body || !is_utf8(*body)) continue;
        const std::string text(strip_blanks(*body));
        // Only the dot count is checked: the echo services are trusted to answer an address.
        if (std::count(text.begin(), text.end(), '.') == 3) return text;
    }
    return std::nullopt;
}

}  // namespace core
