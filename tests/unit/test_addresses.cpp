// Local and public address discovery, against loopback stand-ins for the echo services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/addresses.h"

namespace {

using namespace std::chrono_literals;

std::string http_response(const std::string& status, const std::string& body) {
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback stand-in for an address echo service: it answers every request with one fixed
// response, or (without a response) accepts connections and never answers.
class EchoService {
public:
    explicit EchoService(std::optional<std::string> response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("stand-in cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoService() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }
    int requests() const { return requests_; }

private:
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_, 20)) continue;
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            ++requests_;
            if (!response_) {
                held_.push_back(conn);
                continue;
            }
            // Read the request head (bounded), then answer and close.
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && readable(conn, 2000)) {
                const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(conn, response_->data(), response_->size(), MSG_NOSIGNAL);
            ::close(conn);
        }
    }

    std::optional<std::string> response_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<int> held_;
    std::thread thread_;
};

// An address at which nothing listens: a port that was bound a moment ago and released.
std::string refused_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

TEST(PublicIp, SkipsAnIpv6AnswerAndTrims) {
    EchoService v6(http_response("200 OK", "2001:db8::1\n"));
    EchoService v4(http_response("200 OK", " \t203.0.113.7\r\n"));
    EXPECT_EQ(core::get_public_ip({v6.url(), v4.url()}), "203.0.113.7");
    EXPECT_EQ(v6.requests(), 1);
}

TEST(PublicIp, FirstGoodAnswerWins) {
    EchoService first(http_response("200 OK", "198.51.100.1"));
    EchoService second(http_response("200 OK", "198.51.100.2"));
    EXPECT_EQ(core::get_public_ip({first.url(), second.url()}), "198.51.100.1");
    EXPECT_EQ(second.requests(), 0);
}

TEST(PublicIp, SkipsErrorsAndRefusals) {
    EchoService failing(http_response("500 Internal Server Error", "192.0.2.1"));
    EchoService good(http_response("200 OK", "192.0.2.2"));
    EXPECT_EQ(core::get_public_ip({refused_url(), failing.url(), good.url()}), "192.0.2.2");
    EXPECT_EQ(failing.requests(), 1);
}

TEST(PublicIp, SilentServiceTimesOut) {
    EchoService silent(std::nullopt);
    EchoService good(http_response("200 OK", "192.0.2.3"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(core::get_public_ip({silent.url(), good.url()}, 300ms), "192.0.2.3");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(PublicIp, AbsentWhenNoAnswerHasThreeDots) {
    EchoService v6(http_response("200 OK", "::1"));
    EchoService four_dots(http_response("200 OK", "1.2.3.4.5"));
    EchoService not_utf8(http_response("200 OK", "1.2.3.\xff"));
    EXPECT_EQ(core::get_public_ip({v6.url(), four_dots.url(), not_utf8.url()}), std::nullopt);
    EXPECT_EQ(not_utf8.requests(), 1);
}

// The first IPv4 address of an interface other than loopback, if the machine has one.
std::optional<std::string> interface_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (ntohl(in->sin_addr.s_addr) >> 24 == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(LocalIp, AddressOfTheRoutingInterface) {
    EXPECT_EQ(core::get_local_ip("not-an-address"), "127.0.0.1");
    EXPECT_EQ(core::get_local_ip("0.0.0.0.1"), "127.0.0.1");
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, core::get_local_ip().c_str(), &parsed), 1);

    const auto own = interface_address();
    if (!own) GTEST_SKIP() << "no interface besides loopback";
    // The route to one of this machine's own addresses leaves from that address.
    EXPECT_EQ(core::get_local_ip(*own), *own);
}

}  // namespace
