#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/socket.h"
#include "net/socket_impl.h"
#include "platform/file_io.h"
#include "platform/socket.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After the answer, what the client still sends is drained this long, so that closing with unread
// bytes does not reset the connection before the client has read the answer.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr std::size_t LINGER_MAX_BYTES = 16u << 20;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Waits until the socket is ready to read (or write) or `timeout` has passed; false on time-out. A
// hang-up or error counts as ready: the next read or write reports it.
bool wait_ready(tcp::socket& socket, bool for_write, std::chrono::steady_clock::duration timeout) {
    using namespace std::chrono;
    const auto ms = std::clamp<long long>(duration_cast<milliseconds>(timeout).count() + 1, 0, 1 << 30);
    return platform::wait_socket(socket.native_handle(), for_write, static_cast<int>(ms));
}

// One accepted connection, served with non-blocking reads and writes and a wait for readiness in
// between, so every step has a time limit without the cost of an asynchronous operation per read.
struct Connection {
    explicit Connection(Socket s) : owner(std::move(s)), socket(SocketAccess::asio(owner)) {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }

    // Runs `op` until it no longer reports would_block, waiting to read (or write) before each retry.
    template <class Op>
    beast::error_code step(bool for_write, Op&& op, std::chrono::steady_clock::duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (aborted) return asio::error::operation_aborted;
            beast::error_code ec;
            op(ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero() || !wait_ready(socket, for_write, left))
                return beast::error::timeout;
        }
    }

    // From another thread: ends every current and later step of this connection.
    void abort() noexcept {
        aborted = true;
        owner.shutdown();
    }

    Socket owner;
    tcp::socket& socket;
    std::atomic<bool> aborted{false};
};

class ParserBodyReader final : public BodyReader {
public:
    ParserBodyReader(Connection& conn, beast::flat_buffer& buffer,
                     http::request_parser<http::buffer_body>& parser, std::chrono::milliseconds timeout,
                     bool readable)
        : conn_(conn), buffer_(buffer), parser_(parser), timeout_(timeout), broken_(!readable) {
        // A body of announced length is read straight into the caller's buffer: going through the
        // parser would copy every byte once more and read it in smaller pieces.
        if (readable && parser_.is_header_done() && !parser_.chunked() && parser_.content_length())
            direct_left_ = *parser_.content_length();
    }

    std::size_t read(void* buf, std::size_t max) override {
        return direct_left_ ? read_direct(static_cast<char*>(buf), max) : read_parsed(static_cast<char*>(buf), max);
    }

    std::size_t read_to_file(platform::NativeFile fd, std::size_t max) override {
        if (!direct_left_ || buffer_.size() > 0) return BodyReader::read_to_file(fd, max);
        if (broken_ || *direct_left_ == 0) return 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, *direct_left_));
        std::size_t n = 0;
        try {
            conn_.owner.set_idle_timeout(timeout_);
            if (!scratch_) scratch_ = std::make_unique<char[]>(SCRATCH);
            n = conn_.owner.recv_to_file(fd, want, scratch_.get(), SCRATCH);
        } catch (const IdleTimeout&) {
            n = 0;
        } catch (const std::system_error& e) {
            // A connection that broke ends the body, as in `read`; a failing file (a full disk) is
            // the caller's to report.
            if (!platform::is_broken_connection(e.code()) && !conn_.aborted) throw;
            n = 0;
        }
        if (n == 0) broken_ = true;
        *direct_left_ -= n;
        return n;
    }

private:
    static constexpr std::size_t SCRATCH = 65536;

    std::size_t read_direct(char* out, std::size_t max) {
        std::size_t got = 0;
        while (!broken_ && got < max && *direct_left_ > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max - got, *direct_left_));
            std::size_t n = 0;
            if (buffer_.size() > 0) {  // what came in with the head
                n = std::min(want, buffer_.size());
                std::memcpy(out + got, buffer_.data().data(), n);
                buffer_.consume(n);
            } else {
                const auto ec = conn_.step(
                    false, [&](beast::error_code& e) { n = conn_.socket.read_some(asio::buffer(out + got, want), e); },
                    timeout_);
                if (ec) broken_ = true;
            }
            got += n;
            *direct_left_ -= n;
        }
        return got;
    }

    std::size_t read_parsed(char* out, std::size_t max) {
        std::size_t got = 0;
        while (!broken_ && got < max && !parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out + got;
            body.size = max - got;
            auto ec = conn_.step(
                false, [&](beast::error_code& e) { http::read_some(conn_.socket, buffer_, parser_, e); }, timeout_);
            if (ec == http::error::need_buffer) ec = {};
            got += (max - got) - body.size;
            if (ec) broken_ = true;
        }
        return got;
    }

private:
    Connection& conn_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    std::chrono::milliseconds timeout_;
    bool broken_;
    std::optional<std::uint64_t> direct_left_;
    std::unique_ptr<char[]> scratch_;  // only where the system cannot splice
};

}  // namespace

std::size_t BodyReader::read_to_file(platform::NativeFile fd, std::size_t max) {
    char buf[65536];
    const std::size_t n = read(buf, std::min(max, sizeof buf));
    platform::write_all(fd, buf, n);
    return n;
}

namespace {

// Graceful close: stop sending, then drain what the client still sends (an unread body, extra bytes)
// until it closes, for a moment at most.
void linger(Connection& conn) {
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + LINGER;
    std::size_t drained = 0;
    char sink[65536];
    while (drained < LINGER_MAX_BYTES) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::size_t n = 0;
        const auto ec = conn.step(
            false, [&](beast::error_code& e) { n = conn.socket.read_some(asio::buffer(sink), e); }, left);
        drained += n;
        if (ec) break;
    }
}

}  // namespace

namespace {

// What a request head read with `ec` leads to: status 0 and the request, an error status to answer
// with, or -1 for nothing to answer.
HeadOutcome head_outcome(http::request_parser<http::buffer_body>& parser, const beast::error_code& ec) {
    HeadOutcome out;
    const bool bad_length = ec == http::error::bad_content_length || ec == http::error::multiple_content_length;
    if (ec && !bad_length) {
        if (ec == http::error::body_limit)
            out.status = 413;
        else if (ec == http::error::header_limit)
            out.status = 431;
        else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::partial_message && ec != http::error::end_of_stream && ec != http::error::need_more)
            out.status = 400;
        else
            out.status = -1;
        return out;
    }
    // The parser fills the start line before the fields, so a request stopped by a bad Content-Length
    // still knows its method and target (and the fields before that one).
    const auto& msg = parser.get();
    out.request.method = std::string(msg.method_string());
    out.request.target = std::string(msg.target());
    for (const auto& field : msg) out.request.headers.emplace_back(field.name_string(), field.value());
    out.request.bad_content_length = bad_length;
    if (!bad_length) {
        if (auto n = parser.content_length()) out.request.content_length = *n;
    }
    return out;
}

}  // namespace

HeadOutcome parse_request_head(std::string_view bytes, std::optional<std::uint64_t> body_limit) {
    http::request_parser<http::buffer_body> parser;
    if (body_limit)
        parser.body_limit(*body_limit);
    else
        parser.body_limit(boost::none);
    parser.eager(false);
    beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_header_done() && used < bytes.size()) {
        used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
    if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    return head_outcome(parser, ec);
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

HttpResponse HttpResponse::error(int status, std::string reason) {
    HttpResponse r;
    r.status = status;
    if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(unsigned(status))));
    r.reason = reason;
    r.headers = {{"Content-Type", "text/html;charset=utf-8"}};
    const auto code = std::to_string(status);
    r.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error " + code +
             "</title></head>\n<body><h1>Error " + code + "</h1><p>" + html_escape(reason) +
             "</p></body>\n</html>\n";
    return r;
}

HttpResponse HttpResponse::ok(std::string body, std::string content_type) {
    HttpResponse r;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::no_answer() {
    HttpResponse r;
    r.answer = false;
    return r;
}

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {
        bound_port = options.port;
    }

    void start();
    void stop();
    void accept_loop(std::shared_ptr<Listener> listener);
    void serve(Socket socket);
    void handle(Connection& conn);
    void send(Connection& conn, HttpResponse res);
    void abort_all_and_wait();

    const HttpServerOptions options;
    const HttpHandler handler;

    std::mutex control;  // start and stop, one at a time
    std::shared_ptr<Listener> listener;
    std::thread accept_thread;

    mutable std::mutex m;  // guards what follows
    std::condition_variable cv;
    bool is_running = false;
    int bound_port = 0;
    std::set<Connection*> conns;
};

void HttpServer::Impl::start() {
    std::lock_guard control_lock(control);
    if (accept_thread.joinable()) return;
    // Each HTTP service may use a tenth of the process's descriptors; the peer port takes 40%.
    auto l = std::make_shared<Listener>(
        Listener::open(options.address, options.port, 128, fit_to_descriptors(options.limits, 0.1)));
    const int port = l->port();
    listener = l;
    {
        std::lock_guard lk(m);
        bound_port = port;
        is_running = true;
    }
    accept_thread = std::thread([this, l] { accept_loop(l); });
}

void HttpServer::Impl::stop() {
    std::lock_guard control_lock(control);
    if (!accept_thread.joinable()) return;
    listener->close();
    accept_thread.join();
    listener.reset();
    std::lock_guard lk(m);
    is_running = false;
}

void HttpServer::Impl::accept_loop(std::shared_ptr<Listener> l) {
    for (;;) {
        try {
            Socket s = l->accept();
            // The thread owns the connection from here; if no thread can be made, the socket closes
            // with the failed lambda and its place in the budget is given back.
            std::thread([self = shared_from_this(), s = std::move(s)]() mutable { self->serve(std::move(s)); })
                .detach();
        } catch (const ListenerClosed&) {
            return;
        } catch (const std::exception&) {
            // An unexpected failure of accept, or no thread to be had: try again shortly, never spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void HttpServer::Impl::serve(Socket socket) {
    Connection conn(std::move(socket));
    {
        std::lock_guard lk(m);
        conns.insert(&conn);
    }
    try {
        handle(conn);
    } catch (...) {
        // A background thread never lets a failure escape; the connection just closes.
    }
    // Unregistered before the socket closes, so an abort never reaches a descriptor number that the
    // system has handed out again.
    {
        std::lock_guard lk(m);
        conns.erase(&conn);
        cv.notify_all();
    }
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn.owner.close();
}

void HttpServer::Impl::handle(Connection& conn) {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    if (options.body_limit)
        parser.body_limit(*options.body_limit);
    else
        parser.body_limit(boost::none);

    auto ec = conn.step(
        false, [&](beast::error_code& e) { http::read_header(conn.socket, buffer, parser, e); },
        options.header_timeout);

    // A complete head within the time limit: the request now has its handler's attention and is no
    // longer evicted to make room (handlers refuse a wrong key at once).
    HeadOutcome head = head_outcome(parser, ec);
    if (head.status == 0) conn.owner.set_trusted();
    if (head.status > 0) {
        send(conn, HttpResponse::error(head.status));
        linger(conn);
        return;
    }
    if (head.status < 0) return;  // the client went away or stayed silent: nothing to answer
    HttpRequest& req = head.request;
    const bool bad_length = req.bad_content_length;
    boost::system::error_code ep_ec;
    const auto remote = conn.socket.remote_endpoint(ep_ec);
    if (!ep_ec) req.remote_address = remote.address().to_string();

    ParserBodyReader reader(conn, buffer, parser, options.read_timeout, !bad_length);
    HttpResponse res;
    try {
        res = handler(req, reader);
    } catch (...) {
        res = HttpResponse::error(500);
    }
    if (!res.answer) return;
    send(conn, std::move(res));

    linger(conn);
}

void HttpServer::Impl::send(Connection& conn, HttpResponse res) {
    http::response<http::string_body> msg;
    msg.version(10);
    msg.result(static_cast<unsigned>(res.status));
    if (!res.reason.empty()) msg.reason(res.reason);
    if (!options.server_token.empty()) msg.set(http::field::server, options.server_token);
    for (auto& [k, v] : res.headers) msg.insert(k, v);
    msg.content_length(res.body.size());
    msg.body() = std::move(res.body);
    msg.keep_alive(false);
    http::serializer<false, http::string_body> sr(msg);
    conn.step(
        true,
        [&](beast::error_code& e) {
            while (!e && !sr.is_done()) http::write_some(conn.socket, sr, e);
        },
        options.read_timeout);
}

void HttpServer::Impl::abort_all_and_wait() {
    std::unique_lock lk(m);
    for (Connection* c : conns) c->abort();
    cv.wait(lk, [&] { return conns.empty(); });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
    impl_->stop();
    impl_->abort_all_and_wait();
}

void HttpServer::start() { impl_->start(); }

void HttpServer::stop() { impl_->stop(); }

bool HttpServer::running() const {
    std::lock_guard lk(impl_->m);
    return impl_->is_running;
}

int HttpServer::port() const {
    std::lock_guard lk(impl_->m);
    return impl_->bound_port;
}

}  // namespace net
