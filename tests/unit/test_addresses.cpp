// Local and public address discovery, against loopback stand-ins for the echo services.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/addresses.h"
#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

// Content-Length is the body's byte count, e.g. "abc" gives 3, so the client knows where the
// answer ends.
std::string http_response(const std::string& status, const std::string& body) {
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback stand-in for an address echo service: it answers every request with one fixed
// response, or (without a response) accepts connections and never answers.
class EchoService {
public:
    // Port 0 lets the system pick a free loopback port, which url() reads back; the thread starts
    // only in the body, once response_ and listener_, which serve() uses, are ready.
    explicit EchoService(std::optional<std::string> response)
        : response_(std::move(response)), listener_(net::Listener::open("127.0.0.1", 0, 16)) {
        thread_ = std::thread([this] { serve(); });
    }
    // Closing the listener ends the blocked accept() with ListenerClosed, which serve() catches in
    // order to return; the join depends on that.
    ~EchoService() {
        listener_.close();
        thread_.join();
    }
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/ip"; }
    // Counts accepted connections, so 0 means get_public_ip never contacted this service.
    int requests() const { return requests_; }

private:
    void serve() {
        try {
            for (;;) {
                net::Socket conn = listener_.accept();
                ++requests_;
                // Kept in held_ so the connection stays open but silent, and the client must wait
                // out its own time-out.
                if (!response_) {
                    held_.push_back(std::move(conn));
                    continue;
                }
                // Read the request head (bounded), then answer and close.
                try {
                    // Bounds each receive, so a client that never ends its head cannot block the
                    // connections queued behind it.
                    conn.set_idle_timeout(2s);
                    std::string head;
                    char buf[1024];
                    // Stops at the blank line, at 64 KiB, or when the peer closes (n == 0); the
                    // answer goes out in each case.
                    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                        const std::size_t n = conn.recv_some(buf, sizeof buf);
                        if (n == 0) break;
                        head.append(buf, n);
                    }
                    conn.send_all(response_->data(), response_->size());
                    conn.finish_sending(2s);
                } catch (const std::exception&) {
                }
            }
        } catch (const net::ListenerClosed&) {
        }
    }

    std::optional<std::string> response_;
    net::Listener listener_;
    // Atomic because the serving thread writes it while the test thread reads it.
    std::atomic<int> requests_{0};
    std::vector<net::Socket> held_;
    std::thread thread_;
};

// An address at which nothing listens: a port that was bound a moment ago and released.
std::string refused_url() {
    net::Listener gone = net::Listener::open("127.0.0.1", 0, 1);
    // Read before close(), so the URL names a port that no longer has a listener.
    const int port = gone.port();
    gone.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/";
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
    // A count of 0 shows that the services are asked in order and that asking stops at the first
    // usable answer.
    EXPECT_EQ(second.requests(), 0);
}

TEST(PublicIp, SkipsErrorsAndRefusals) {
    EchoService failing(http_response("500 Internal Server Error", "192.0.2.1"));
    EchoService good(http_response("200 OK", "192.0.2.2"));
    // The 500's body is a well-formed IPv4 address yet is skipped, so the status decides.
    EXPECT_EQ(core::get_public_ip({refused_url(), failing.url(), good.url()}), "192.0.2.2");
    EXPECT_EQ(failing.requests(), 1);
}

TEST(PublicIp, SilentServiceTimesOut) {
    EchoService silent(std::nullopt);
    EchoService good(http_response("200 OK", "192.0.2.3"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(core::get_public_ip({silent.url(), good.url()}, 300ms), "192.0.2.3");
    const auto took = std::chrono::steady_clock::now() - start;
    // At least 250 ms means the 300 ms time-out was waited out, with some slack; under 3 s means
    // the silent service did not hold the call any longer.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(PublicIp, AbsentWhenNoAnswerHasThreeDots) {
    EchoService v6(http_response("200 OK", "::1"));
    EchoService four_dots(http_response("200 OK", "1.2.3.4.5"));
    EchoService not_utf8(http_response("200 OK", "1.2.3.\xff"));
    // IPv6, five parts and a 0xff byte, which is never valid UTF-8, are all rejected; the last
    // count of 1 shows that every service was tried.
    EXPECT_EQ(core::get_public_ip({v6.url(), four_dots.url(), not_utf8.url()}), std::nullopt);
    EXPECT_EQ(not_utf8.requests(), 1);
}

// The first IPv4 address of an interface other than loopback, if the machine has one.
#ifdef _WIN32
std::optional<std::string> interface_address() {
    // A single call: if the adapters need more than 64 KiB it fails and the function returns
    // nothing, which the test turns into a skip.
    ULONG size = 64 * 1024;
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    if (GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size) != NO_ERROR) return std::nullopt;
    for (auto* a = list; a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            if (in->sin_family != AF_INET || ntohl(in->sin_addr.s_addr) >> 24 == 127) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
        }
    }
    return std::nullopt;
}
#else
std::optional<std::string> interface_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Ends through !found rather than a return, so freeifaddrs below always runs.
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
#endif

TEST(LocalIp, AddressOfTheRoutingInterface) {
    // Text that is not a dotted IPv4 address, five parts included, gives the loopback text.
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
