// PhoneUploadServer: lets a phone send files to this computer with nothing but its browser.
//
// While running it serves, on all IPv4 interfaces, the upload page (GET "/" or "/index.html"), takes
// the page's log lines (POST "/plog") and stores uploads (POST "/up", the body being the file's raw
// bytes) straight into the current receive folder, streamed in reads of at most 262144 bytes. Every
// request must carry the access key as query parameter "k" (403 otherwise, before anything else).
// Other methods than GET and POST get 501. The owner learns what happens through `emit`:
//   phone_log      {msg}                                   a page-log line (at most 500 characters)
//   phone_progress {name, done, size}                      after every chunk written
//   phone_error    {name, error}                           an upload failed; its file is deleted
//   phone_done     {name, size, path, batch, batch_index, batch_label}   an upload completed
// `emit` and `folder_getter` run on request threads, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"

namespace net {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
class BodyReader;
}  // namespace net

namespace phone_upload {

inline constexpr int DEFAULT_PORT = 8770;
inline constexpr const char* BIND_ADDRESS = "0.0.0.0";
inline constexpr std::size_t READ_CHUNK = 262144;
inline constexpr std::size_t PAGE_LOG_LIMIT = 500;  // characters
inline constexpr const char* SERVER_TOKEN = "Vantelo";

// The page log's message from the bytes a phone sent: decoded as UTF-8 (bad bytes replaced) and cut
// to PAGE_LOG_LIMIT characters.
std::string page_log_text(const std::string& raw);
// An upload that receives nothing for this long is handled like a body that ended early.
inline constexpr auto STALL_TIMEOUT = std::chrono::minutes(5);

class PhoneUploadServer {
public:
    using FolderGetter = std::function<std::string()>;
    using Emit = std::function<void(const std::string& event, const core::json& payload)>;

    // Opens nothing. Port 0 lets the system choose (tests); url() then names the bound port.
    explicit PhoneUploadServer(FolderGetter folder_getter, Emit emit = nullptr, int port = DEFAULT_PORT);
    // Cuts off uploads still running (their files are deleted) and waits for their threads.
    ~PhoneUploadServer();
    PhoneUploadServer(const PhoneUploadServer&) = delete;
    PhoneUploadServer& operator=(const PhoneUploadServer&) = delete;

    // Starts serving and returns url(); when already running only returns url(). A failure to bind
    // throws std::system_error with the system's message, and the server stays stopped.
    std::string start();

    // Stops accepting; uploads already running finish on their own threads. Can be started again.
    void stop();

    bool running() const;

    // "http://" + local_ip() + ":" + port + "/?k=" + access key + "&v=" + application version.
    std::string url() const;
    // The same address with another host (the machine's address after a network change).
    std::string url_for(const std::string& host) const;

    // The bound port while running or after a stop; before the first start the configured port.
    int bound_port() const;

    // This machine's IPv4 address on its local network; "127.0.0.1" on any failure.
    static std::string local_ip();

private:
    net::HttpResponse _handle(const net::HttpRequest& req, net::BodyReader& body);
    net::HttpResponse _page();
    net::HttpResponse _page_log(const net::HttpRequest& req, net::BodyReader& body);
    net::HttpResponse _upload(const net::HttpRequest& req, net::BodyReader& body);
    void _send(const std::string& event, const core::json& payload) noexcept;

    FolderGetter folder_getter;
    Emit emit;
    std::unique_ptr<net::HttpServer> httpd;  // serves while running; kept between starts
};

}  // namespace phone_upload
