// The one HTTP/1.0 server of the application, shared by the phone upload server, the editor bridge
// and the sign-in callback server. Boost.Beast stays inside http_server.cpp.
//
// Shape: a net::Listener on the given address and port (with its connection caps: a connection over
// them is closed at once, or takes the place of the oldest one still sending its request head), one
// background thread per connection, exactly one request per connection (the answer is HTTP/1.0 and
// the connection closes after it), a deadline for the whole request head, a read time-out, a body
// limit and a `Server` product token chosen by the owner. Each connection costs one descriptor.
//
// Using it: give the server an HttpHandler. It receives the parsed request header and a BodyReader;
// the handler reads as much of the body as it wants (in pieces of its own size, so a large upload can
// go straight to disk) and returns the HttpResponse. A handler that needs no body simply never reads
// it. For example:
//
//     net::HttpServer server({.address = "127.0.0.1", .port = 0, .server_token = "Vantelo"},
//         [](const net::HttpRequest& req, net::BodyReader&) {
//             if (req.method != "GET") return net::HttpResponse::error(501);
//             return net::HttpResponse::ok("hello", "text/plain");
//         });
//     server.start();               // throws std::system_error when the port cannot be bound
//     int port = server.port();     // the bound port (useful with port 0)
//
// The handler runs on the connection's thread, several at once; an exception escaping it becomes a
// 500 answer. Requests whose header cannot be parsed never reach the handler
// (400, or 413 / 431 for the limits), with one exception: a Content-Length that is not a whole number
// reaches it flagged as `bad_content_length`, so that each service decides what that means for its path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/socket.h"

namespace net {

// Text made safe to place inside HTML (error pages, pages with filled-in names).
std::string html_escape(std::string_view s);

struct HttpRequest {
    std::string method;  // as sent: "GET", "POST", also unknown ones such as "PUT"
    std::string target;  // path and query exactly as sent (still percent-encoded)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote_address;
    // The announced body size; absent when the request has no Content-Length (then it has no body).
    std::optional<std::uint64_t> content_length;
    // Content-Length was present but not a whole number. Parsing stopped there: later header fields
    // are missing and the body cannot be read.
    bool bad_content_length = false;

    // First value of the named header field (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
};

// The request body, read in pieces. Valid only during the handler call.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Fills `buf` with up to `max` bytes, returning fewer only at the end of the body. Returns 0 once
    // the body is complete, the client has closed the connection, nothing arrived within the read
    // time-out, or the body is malformed; the handler tells these apart by the bytes it expected.
    virtual std::size_t read(void* buf, std::size_t max) = 0;
    // The same, but the bytes go straight to the open file `fd` at its current offset (where the
    // system allows, without passing through user space). Failures of the file throw
    // std::system_error; the other endings return 0 as `read` does.
    virtual std::size_t read_to_file(platform::NativeFile fd, std::size_t max);
};

struct HttpResponse {
    int status = 200;
    std::string reason;  // empty: the standard reason phrase of `status`
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is set by the server
    std::string body;
    bool answer = true;  // false: close the connection without answering

    // 200 with `body`, and `content_type` as Content-Type unless it is empty.
    static HttpResponse ok(std::string body = {}, std::string content_type = {});
    // The standard short HTML error page; `reason` (or the standard phrase) is the status line's
    // reason phrase and the page's message.
    static HttpResponse error(int status, std::string reason = {});
    static HttpResponse no_answer();
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&, BodyReader&)>;

// What the server makes of a request head: `status` 0 with the request (its remote address not
// filled in), an error status to answer with (400, 413, 431), or -1 when there is nothing to answer.
struct HeadOutcome {
    int status = 0;
    HttpRequest request;
};

// The same reading of a head held in memory, as the server applies it to the bytes of a connection
// (for tests and fuzzing; the server itself reads from its socket).
HeadOutcome parse_request_head(std::string_view bytes, std::optional<std::uint64_t> body_limit = std::uint64_t{1} << 20);

struct HttpServerOptions {
    std::string address = "127.0.0.1";  // IPv4 address to bind; "0.0.0.0" for all interfaces
    int port = 0;                        // 0: the system chooses; see HttpServer::port()
    std::string server_token;            // value of the Server header; empty: no Server header
    // Longest wait for the whole request header, and for each piece of the body / the answer's send.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // Bodies announced larger than this get 413 before the handler runs; nullopt: no limit.
    std::optional<std::uint64_t> body_limit = std::uint64_t{1} << 20;
    // Connections open at once, in all and from one address.
    ConnectionLimits limits{64, 16};
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    // Stops accepting, cuts off requests still being served and waits for their threads.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (address reuse allowed), listens and starts the accept thread. Does nothing when already
    // running. Throws std::system_error with the system's message; the server then stays stopped.
    void start();

    // Stops accepting and closes the listening socket. Requests already being served finish on their
    // own threads. A stopped server can be started again.
    void stop();

    bool running() const;

    // The bound port while running (and after a stop, the last one); before the first start the
    // configured port.
    int port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace net
