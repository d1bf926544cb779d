// A loopback stand-in for the vendor's account service: answers each request target with a reply
// that the test sets (status, body, a late answer, or none at all) and records what arrived.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Polls `pred` until it holds or `timeout` passes; the network loops of the tests stay bounded.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A service base address at which nothing listens (a port bound once, then released).
inline std::string dead_base() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/api";
}

struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // answer only after this long
    bool drop = false;                   // read the request, then close without an answer
};

struct Seen {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::string content_type;
    std::string accept;
    std::string body;
};

class FakeService {
public:
    FakeService() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeService() {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            for (auto* s : open_) {
                boost::system::error_code ec;
                s->shutdown(tcp::socket::shutdown_both, ec);
            }
        }
        cv_.notify_all();
        // Wakes the blocking accept with a connection of our own.
        try {
            asio::io_context ioc;
            tcp::socket s(ioc);
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        } catch (const std::exception&) {
        }
        accept_thread_.join();
        for (auto& t : workers_) t.join();
    }

    int port() const { return port_; }
    // The service's base address: what the client puts before each request's path.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

    // `target` as the client writes it after the base, e.g. "/auth-api.php?action=login".
    void set(const std::string& target, Reply reply) {
        std::lock_guard lk(m_);
        replies_["/api" + target] = std::move(reply);
    }

    std::vector<Seen> seen() const {
        std::lock_guard lk(m_);
        return seen_;
    }

    // Requests seen for `target` (relative to the base).
    std::vector<Seen> seen(const std::string& target) const {
        std::vector<Seen> out;
        for (auto& s : seen())
            if (s.target == "/api" + target) out.push_back(s);
        return out;
    }

    std::size_t count(const std::string& target) const { return seen(target).size(); }

private:
    void accept_loop() {
        for (;;) {
            auto sock = std::make_unique<tcp::socket>(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(*sock, ec);
            std::lock_guard lk(m_);
            if (stopping_) return;
            if (ec) continue;
            workers_.emplace_back([this, s = std::shared_ptr<tcp::socket>(std::move(sock))] { serve(*s); });
        }
    }

    void serve(tcp::socket& sock) {
        {
            std::lock_guard lk(m_);
            if (stopping_) return;
            open_.push_back(&sock);
        }
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(sock, buf, req, ec);
        if (!ec) answer(sock, req);
        std::lock_guard lk(m_);
        open_.erase(std::find(open_.begin(), open_.end(), &sock));
    }

    void answer(tcp::socket& sock, const http::request<http::string_body>& req) {
        Seen s;
        s.method = std::string(req.method_string());
        s.target = std::string(req.target());
        if (auto it = req.find(http::field::authorization); it != req.end())
            s.authorization = std::string(it->value());
        s.content_type = std::string(req[http::field::content_type]);
        s.accept = std::string(req[http::field::accept]);
        s.body = req.body();
        Reply reply;
        {
            std::unique_lock lk(m_);
            seen_.push_back(s);
            auto it = replies_.find(s.target);
            if (it == replies_.end()) {
                reply.status = 404;
                reply.body = "<html><body>Not Found</body></html>";
                reply.content_type = "text/html";
            } else {
                reply = it->second;
            }
            if (reply.delay.count() > 0 && cv_.wait_for(lk, reply.delay, [&] { return stopping_; })) return;
        }
        boost::system::error_code ec;
        if (reply.drop) {
            sock.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, reply.content_type);
        res.body() = reply.body;
        res.keep_alive(false);
        res.prepare_payload();
        http::write(sock, res, ec);
        sock.shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<tcp::socket*> open_;
    std::vector<std::thread> workers_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
};

}  // namespace test
