// The shared HTTP/1.0 server on real loopback sockets.
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/wait.h"
#include "support/raw_http.h"

using namespace std::chrono_literals;
using net::BodyReader;
using net::HttpRequest;
using net::HttpResponse;
using net::HttpServer;
using net::HttpServerOptions;

namespace {

using test::wait_for;

using Client = test::RawClient;

// read_all returns only once the server closes the connection, so this helper relies on the server
// closing after each answer.
std::string request(int port, const std::string& raw) {
    Client c(port);
    EXPECT_TRUE(c.connected());
    c.send(raw);
    return c.read_all();
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Everything after the first blank line; empty when none came, as after a dropped connection.
std::string body_of(const std::string& response) {
    auto p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// Searches only the head for a whole line bounded by CRLF on both sides, so "Content-Length: 5"
// does not match "Content-Length: 50".
bool has_header(const std::string& response, const std::string& line) {
    return response.substr(0, response.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

// Port 0 picks a free port, and the 500 ms read time-out keeps the stall cases short. The default
// body limit is 1 MiB; nullopt is passed where a test needs no limit.
HttpServerOptions opts(std::optional<std::uint64_t> body_limit = std::uint64_t{1} << 20) {
    HttpServerOptions o;
    o.port = 0;
    o.server_token = "Probe";
    o.read_timeout = 500ms;
    o.header_timeout = 2s;
    o.body_limit = body_limit;
    return o;
}

TEST(HttpServer, AnswersOneRequestAsHttp10AndCloses) {
    HttpRequest seen;
    HttpServer server(opts(), [&](const HttpRequest& req, BodyReader&) {
        seen = req;
        return HttpResponse::ok("hello", "text/plain");
    });
    server.start();
    ASSERT_GT(server.port(), 0);
    EXPECT_TRUE(server.running());

    // The client offers keep-alive; the server still closes after one answer (read_all returns).
    const auto r = request(server.port(), "GET /a%20b?x=1&y=%C3%A7 HTTP/1.1\r\nHost: h\r\nX-Thing: v1\r\n"
                                          "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_TRUE(has_header(r, "Server: Probe"));
    EXPECT_TRUE(has_header(r, "Content-Length: 5"));
    EXPECT_EQ(body_of(r), "hello");
    EXPECT_EQ(seen.method, "GET");
    // The target reaches the handler undecoded, with its percent escapes and query.
    EXPECT_EQ(seen.target, "/a%20b?x=1&y=%C3%A7");
    // Header lookup ignores case, and a missing header reads as empty text; without Content-Length
    // the length is absent.
    EXPECT_EQ(seen.header("x-thing"), "v1");
    EXPECT_EQ(seen.header("missing"), "");
    EXPECT_EQ(seen.remote_address, "127.0.0.1");
    EXPECT_FALSE(seen.content_length.has_value());
}

TEST(HttpServer, ErrorPagesCarryTheirReasonAndAnEmptyBodyAnswerSaysSo) {
    HttpServer server(opts(), [](const HttpRequest& req, BodyReader&) {
        if (req.target == "/custom") return HttpResponse::error(403, "Forbidden <now>");
        if (req.target == "/standard") return HttpResponse::error(501);
        if (req.target == "/throw") throw std::runtime_error("boom");
        return HttpResponse{};
    });
    server.start();

    auto r = request(server.port(), "GET /custom HTTP/1.0\r\n\r\n");
    // The custom reason goes onto the status line verbatim but is HTML-escaped in the page body.
    EXPECT_EQ(status_line(r), "HTTP/1.0 403 Forbidden <now>");
    EXPECT_TRUE(has_header(r, "Content-Type: text/html;charset=utf-8"));
    EXPECT_NE(body_of(r).find("Forbidden &lt;now&gt;"), std::string::npos);
    EXPECT_TRUE(has_header(r, "Content-Length: " + std::to_string(body_of(r).size())));

    r = request(server.port(), "DELETE /standard HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 501 Not Implemented");
    EXPECT_NE(body_of(r).find("501"), std::string::npos);

    // A handler that throws becomes a 500, and a default-constructed response becomes a 200 with
    // an empty body.
    r = request(server.port(), "GET /throw HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 500 Internal Server Error");

    r = request(server.port(), "GET /empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_TRUE(has_header(r, "Content-Length: 0"));
    EXPECT_EQ(body_of(r), "");
}

TEST(HttpServer, StreamsALargeBodyInPiecesOfTheHandlersSize) {
    constexpr std::size_t CHUNK = 262144;
    // 3*262144 + 12345 = 798777 bytes: three full reads and a short last one.
    std::string payload(3 * CHUNK + 12345, '\0');
    // The bytes depend on their position and include zeros, so the body is checked byte for byte,
    // not just by its length.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131 + i / 7) & 0xff);

    std::string received;
    std::size_t largest = 0;
    std::optional<std::uint64_t> announced;
    HttpServer server(opts(std::nullopt), [&](const HttpRequest& req, BodyReader& body) {
        announced = req.content_length;
        std::vector<char> buf(CHUNK);
        while (std::size_t n = body.read(buf.data(), buf.size())) {
            largest = std::max(largest, n);
            received.append(buf.data(), n);
        }
        return HttpResponse{};
    });
    server.start();

    Client c(server.port());
    // The first piece comes with the head; the rest in uneven pieces the reader has to gather, and
    // bytes past the announced length are not part of the body.
    c.send("POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
           payload.substr(0, 100000));
    // 100000-byte pieces never line up with 262144, so each full read needs the reader to join
    // several network pieces.
    for (std::size_t off = 100000; off < payload.size(); off += 100000) c.send(payload.substr(off, 100000));
    c.send("NOT BODY");
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.0 200 OK");
    EXPECT_EQ(announced, payload.size());
    // Each read fills the whole buffer while enough body remains, so the largest read is exactly
    // the buffer size.
    EXPECT_EQ(largest, CHUNK);
    EXPECT_TRUE(received == payload);
}

TEST(HttpServer, BodyReadEndsEarlyWhenTheClientStallsOrLeaves) {
    struct Case {
        const char* what;
        bool close_after_part;
    };
    // A stall longer than the 500 ms read time-out and a half-close both end the body early, after
    // 10 of the 100 announced bytes.
    for (const Case c : {Case{"stalls", false}, Case{"closes", true}}) {
        SCOPED_TRACE(c.what);
        std::promise<std::size_t> got;
        HttpServer server(opts(), [&](const HttpRequest&, BodyReader& body) {
            char buf[100];
            // Each read lands after the bytes gathered so far and never asks past the 100-byte
            // buffer.
            std::size_t total = 0;
            while (std::size_t n = body.read(buf + total, sizeof buf - total)) total += n;
            got.set_value(total);
            return HttpResponse::error(500, "Upload failed");
        });
        server.start();
        Client cl(server.port());
        cl.send("POST /up HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789");
        // Ends only the client's sending side, so the server sees the end of the stream while the
        // answer can still be read.
        if (c.close_after_part) cl.finish_sending();
        auto fut = got.get_future();
        // 5 s is far above the 500 ms read time-out, so only a read that never ends fails here.
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(fut.get(), 10u);
        // The handler's own answer still goes out after the short read.
        EXPECT_EQ(status_line(cl.read_all()), "HTTP/1.0 500 Upload failed");
    }
}

TEST(HttpServer, RejectsBadHeadersBeforeTheHandlerExceptABadContentLength) {
    std::atomic<int> calls{0};
    HttpRequest seen;
    HttpServer server(opts(1000), [&](const HttpRequest& req, BodyReader& body) {
        ++calls;
        seen = req;
        char buf[16];
        // The read returns 0 even where bytes follow the head, as "xyz" does below.
        EXPECT_EQ(body.read(buf, sizeof buf), 0u);  // a flagged request has no readable body
        if (req.target == "/drop") return HttpResponse::no_answer();
        return HttpResponse::ok("ok");
    });
    server.start();

    // 1001 is one over the limit of 1000 set above, so it is refused with 413 before any body is
    // read.
    EXPECT_EQ(status_line(request(server.port(), "POST /x HTTP/1.0\r\nContent-Length: 1001\r\n\r\n")),
              "HTTP/1.0 413 Payload Too Large");
    EXPECT_EQ(status_line(request(server.port(), "GET /x HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")),
              "HTTP/1.0 431 Request Header Fields Too Large");
    EXPECT_EQ(status_line(request(server.port(), "NOT HTTP AT ALL\r\n\r\n")), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(calls, 0);

    auto r = request(server.port(), "POST /plog?k=1 HTTP/1.0\r\nHost: h\r\nContent-Length: 12abc\r\n\r\nxyz");
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    // A non-numeric Content-Length is not refused: the handler runs with the request flagged and
    // with no length.
    EXPECT_TRUE(seen.bad_content_length);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/plog?k=1");
    EXPECT_EQ(seen.header("Host"), "h");
    EXPECT_FALSE(seen.content_length.has_value());

    // A negative length is flagged the same way, and no_answer closes the connection without
    // sending a byte, so the client reads empty text.
    EXPECT_EQ(request(server.port(), "POST /drop HTTP/1.0\r\nContent-Length: -5\r\n\r\n"), "");
    // Only the bad-length request and the dropped one reached the handler.
    EXPECT_EQ(calls, 2);
}

TEST(HttpServer, AnAnswerSentBeforeTheBodyStillReachesTheClient) {
    HttpServer server(opts(std::nullopt), [](const HttpRequest&, BodyReader&) {
        return HttpResponse::error(403, "Forbidden");
    });
    server.start();
    Client c(server.port());
    const std::string chunk(1 << 20, 'z');
    // 8 MiB is announced with no body limit, then sent while the handler, which never reads, has
    // already answered.
    c.send("POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(8 * chunk.size()) + "\r\n\r\n");
    // The client keeps sending while the answer is already on its way; the server drains instead of
    // resetting the connection, so the answer is readable afterwards.
    std::thread sender([&] {
        // A failed send ends the loop early.
        for (int i = 0; i < 8; ++i)
            if (!c.send(chunk)) break;
    });
    sender.join();
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.0 403 Forbidden");
}

TEST(HttpServer, ServesRequestsConcurrentlyOnTheirOwnThreads) {
    std::mutex m;
    std::condition_variable cv;
    bool second_seen = false;
    HttpServer server(opts(), [&](const HttpRequest& req, BodyReader&) {
        std::unique_lock lk(m);
        // If requests were served one at a time, /second could not run while /first waits, so
        // /first would give up after 5 s with a 504.
        if (req.target == "/first") {
            // Answers only once the second request has been handled meanwhile.
            if (!cv.wait_for(lk, 5s, [&] { return second_seen; })) return HttpResponse::error(504);
        } else {
            second_seen = true;
            cv.notify_all();
        }
        return HttpResponse::ok(req.target);
    });
    server.start();
    auto first = std::async(std::launch::async, [&] { return request(server.port(), "GET /first HTTP/1.0\r\n\r\n"); });
    // Sent while /first is still held in its handler.
    EXPECT_EQ(body_of(request(server.port(), "GET /second HTTP/1.0\r\n\r\n")), "/second");
    EXPECT_EQ(body_of(first.get()), "/first");
}

TEST(HttpServer, StopEndsAcceptingButLetsRunningRequestsFinishAndCanRestart) {
    std::atomic<bool> in_handler{false};
    std::atomic<bool> release{false};
    HttpServer server(opts(), [&](const HttpRequest&, BodyReader&) {
        in_handler = true;
        wait_for([&] { return release.load(); }, 5s);
        return HttpResponse::ok("late");
    });
    server.start();
    const int port = server.port();
    auto running = std::async(std::launch::async, [&] { return request(port, "GET / HTTP/1.0\r\n\r\n"); });
    // stop() is called only once a request is inside the handler, so the test covers its effect on
    // a running request.
    ASSERT_TRUE(wait_for([&] { return in_handler.load(); }, 5s));

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(Client(port).connected());
    release = true;
    // The held request still completes its answer after stop().
    EXPECT_EQ(body_of(running.get()), "late");

    server.stop();  // harmless twice
    server.start();
    EXPECT_TRUE(server.running());
    // port() is read again after the restart, since port 0 may give a different port; the handler
    // returns at once because release stays true.
    EXPECT_EQ(body_of(request(server.port(), "GET / HTTP/1.0\r\n\r\n")), "late");
}

TEST(HttpServer, StartFailsWithTheSystemMessageWhenThePortIsTaken) {
    HttpServer first(opts(), [](const HttpRequest&, BodyReader&) { return HttpResponse{}; });
    first.start();
    auto o = opts();
    // Reuses the port the first server holds, so the second bind must fail.
    o.port = first.port();
    HttpServer second(o, [](const HttpRequest&, BodyReader&) { return HttpResponse{}; });
    try {
        second.start();
        FAIL() << "bound a taken port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        // The system's own words (strerror's; FormatMessage's on Windows), never "Unknown error".
        EXPECT_EQ(std::string(e.what()), e.code().message());
        EXPECT_EQ(std::string(e.what()).find("Unknown error"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.running());
}

TEST(HttpServer, DestructionCutsOffARequestStillReadingItsBody) {
    std::atomic<bool> reading{false};
    std::atomic<bool> ended{false};
    auto o = opts(std::nullopt);
    o.read_timeout = 60s;  // only the destruction can end the read in time
    auto server = std::make_unique<HttpServer>(o, [&](const HttpRequest&, BodyReader& body) {
        reading = true;
        char buf[64];
        while (body.read(buf, sizeof buf) > 0) {
        }
        ended = true;
        return HttpResponse{};
    });
    server->start();
    Client c(server->port());
    c.send("POST /up HTTP/1.0\r\nContent-Length: 1000\r\n\r\nabc");
    ASSERT_TRUE(wait_for([&] { return reading.load(); }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the server ends the blocked body read: by the time reset() returns the handler
    // has already finished, as ended shows, long before the 60 s read time-out.
    server.reset();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
