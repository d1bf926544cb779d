// A hand-driven HTTP client on a real loopback socket, for tests that need exact, partial or
// malformed request bytes (a cut-off body, a Content-Length that is not a number, a stalled upload).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cctype>
#include <map>
#include <string>

namespace test {

class RawClient {
public:
    // Reads wait at most `read_timeout_s` seconds, so a broken server fails a test instead of hanging it.
    explicit RawClient(int port, int read_timeout_s = 10) {
#ifdef _WIN32
        static const bool winsock = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)winsock;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const DWORD tv = static_cast<DWORD>(read_timeout_s) * 1000;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{read_timeout_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
#ifdef _WIN32
    ~RawClient() { ::closesocket(fd_); }
#else
    ~RawClient() { ::close(fd_); }
#endif
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& s) { return send(s.data(), s.size()); }
    bool send(const char* data, std::size_t size) {
        std::size_t off = 0;
        while (off < size) {
#ifdef _WIN32
            const auto n = ::send(fd_, data + off, static_cast<int>(size - off), 0);
#else
            const auto n = ::send(fd_, data + off, size - off, MSG_NOSIGNAL);
#endif
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Ends the request's bytes (the server reads end of stream), keeping the answer readable.
#ifdef _WIN32
    void finish_sending() { ::shutdown(fd_, SD_SEND); }
#else
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
#endif

    // Everything until the server closes (or the read time-out passes).
    std::string read_all() {
        std::string out;
        char buf[8192];
        for (;;) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
#ifdef _WIN32
    SOCKET fd_ = INVALID_SOCKET;
#else
    int fd_ = -1;
#endif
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
