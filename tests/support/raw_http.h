// A hand-driven HTTP client on a real loopback socket, for tests that need exact, partial or
// malformed request bytes (a cut-off body, a Content-Length that is not a number, a stalled upload).
#pragma once

#include <boost/asio.hpp>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/socket.h"

namespace test {

// A plain socket whatever the system (Boost.Asio makes and connects it), read with a time limit.
class RawClient {
public:
    // Reads wait at most `read_timeout_s` seconds, so a broken server fails a test instead of hanging it.
    explicit RawClient(int port, int read_timeout_s = 10) : socket_(io_), read_timeout_ms_(read_timeout_s * 1000) {
        boost::system::error_code ec;
        socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
        connected_ = !ec;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& s) { return send(s.data(), s.size()); }
    bool send(const char* data, std::size_t size) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(data, size), ec);
        return !ec;
    }

    // Ends the request's bytes (the server reads end of stream), keeping the answer readable.
    void finish_sending() {
        boost::system::error_code ec;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }

    // Everything until the server closes (or the read time-out passes).
    std::string read_all() {
        std::string out;
        char buf[8192];
        while (platform::wait_socket(socket_.native_handle(), false, read_timeout_ms_)) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec || n == 0) break;
            out.append(buf, n);
        }
        return out;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    int read_timeout_ms_;
    bool connected_ = false;
};

// A raw answer taken apart: "HTTP/1.0 403 Forbidden", header fields (names lowercased), body.
struct RawAnswer {
    std::string raw;
    std::string status_line;
    int status = 0;  // 0 when nothing (or no status line) came back
    std::multimap<std::string, std::string> headers;
    std::string body;

    explicit RawAnswer(std::string bytes) : raw(std::move(bytes)) {
        const auto head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos) return;
        body = raw.substr(head_end + 4);
        std::size_t pos = raw.find("\r\n");
        status_line = raw.substr(0, pos);
        if (status_line.size() >= 12) status = std::atoi(status_line.c_str() + 9);
        while (pos < head_end) {
            const auto next = raw.find("\r\n", pos + 2);
            const std::string line = raw.substr(pos + 2, next - pos - 2);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                headers.emplace(name, value);
            }
            pos = next;
        }
    }

    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One whole request, its answer read until the server closes.
inline RawAnswer raw_request(int port, const std::string& bytes) {
    RawClient c(port);
    if (!c.connected()) return RawAnswer("");
    c.send(bytes);
    return RawAnswer(c.read_all());
}

}  // namespace test
