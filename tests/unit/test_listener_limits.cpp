// Listener caps on real loopback sockets: connections beyond the limits are closed at once, or take
// the place of the oldest connection that has not proved itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "net/socket.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// True when the other side closed (or reset) the connection within the wait.
bool closed_by_peer(net::Socket& s) {
    s.set_idle_timeout(5s);
    char c;
    try {
        return s.recv_some(&c, 1) == 0;
    } catch (const std::exception&) {
        return true;
    }
}

// Accepts on its own thread and keeps every accepted socket until the end; `trusted` are marked so.
struct Server {
    explicit Server(net::ConnectionLimits limits, int trusted = 0)
        : listener(net::Listener::open("127.0.0.1", 0, 64, limits)), thread([this, trusted] {
              try {
                  for (int n = 0;; ++n) {
                      auto s = std::make_unique<net::Socket>(listener.accept());
                      if (n < trusted) s->set_trusted();
                      std::lock_guard lk(m);
                      held.push_back(std::move(s));
                  }
              } catch (const net::ListenerClosed&) {
              }
          }) {}
    ~Server() {
        listener.close();
        thread.join();
    }
    std::size_t accepted() {
        std::lock_guard lk(m);
        return held.size();
    }
    net::Listener listener;
    std::mutex m;
    std::vector<std::unique_ptr<net::Socket>> held;
    std::thread thread;
};

net::Socket connect_from(int port, const std::string& source) {
    return net::Socket::connect("127.0.0.1", port, 5s, source);
}

TEST(ListenerLimits, PerAddressCapEvictsThatAddresssOldestUnprovenConnection) {
    Server server({100, 3});
    std::vector<net::Socket> a;
    for (int i = 0; i < 3; ++i) a.push_back(connect_from(server.listener.port(), "127.0.0.2"));
    ASSERT_TRUE(test::wait_for([&] { return server.accepted() == 3; }, 5s));
    net::Socket other = connect_from(server.listener.port(), "127.0.0.3");
    net::Socket fourth = connect_from(server.listener.port(), "127.0.0.2");
    ASSERT_TRUE(test::wait_for([&] { return server.accepted() == 5; }, 5s));
    EXPECT_TRUE(closed_by_peer(a[0]));  // the oldest from that address made room
    EXPECT_EQ(server.listener.open_connections(), 4);
    other.set_idle_timeout(200ms);
    char c;
    EXPECT_THROW(other.recv_some(&c, 1), net::IdleTimeout);  // other addresses are untouched
}

TEST(ListenerLimits, TrustedConnectionsAreNeverEvictedAndNewcomersAreClosedInstead) {
    Server server({2, 10}, 2);
    net::Socket first = connect_from(server.listener.port(), "127.0.0.2");
    net::Socket second = connect_from(server.listener.port(), "127.0.0.3");
    ASSERT_TRUE(test::wait_for([&] { return server.accepted() == 2; }, 5s));
    net::Socket third = connect_from(server.listener.port(), "127.0.0.4");
    EXPECT_TRUE(closed_by_peer(third));
    EXPECT_EQ(server.accepted(), 2u);  // no socket, no thread for it
    first.set_idle_timeout(200ms);
    char c;
    EXPECT_THROW(first.recv_some(&c, 1), net::IdleTimeout);
    // A closed connection gives its place back.
    {
        std::lock_guard lk(server.m);
        server.held[0]->close();
    }
    net::Socket fourth = connect_from(server.listener.port(), "127.0.0.4");
    EXPECT_TRUE(test::wait_for([&] { return server.accepted() == 3; }, 5s));
}

TEST(ListenerLimits, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
    Server server({100, 100});
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // The client's socket is made first; then every descriptor below a low limit is taken, so the
    // server's accept finds none left when the connection arrives.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit low = old_limit;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.listener.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(300ms);
    const std::size_t accepted_while_full = server.accepted();
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(accepted_while_full, 0u);
    // The same listener takes the waiting connection once descriptors are free again.
    EXPECT_TRUE(test::wait_for([&] { return server.accepted() == 1; }, 5s));
    ::close(client);
}

TEST(ListenerLimits, CapsNeverExceedTheDescriptorsAtHand) {
    const auto fitted = net::fit_to_descriptors({100000, 50000}, 0.5);
    EXPECT_LE(fitted.total, net::raise_descriptor_limit() / 2);
    EXPECT_LE(fitted.per_address, fitted.total);
    EXPECT_EQ(net::fit_to_descriptors({4, 2}, 0.5).total, 4);
}

TEST(ListenerLimits, ClosingWakesAcceptAndFurtherCallsSayClosed) {
    auto listener = net::Listener::open("127.0.0.1", 0, 8);
    std::thread t([&] { EXPECT_THROW(listener.accept(), net::ListenerClosed); });
    std::this_thread::sleep_for(50ms);
    listener.close();
    t.join();
    EXPECT_THROW(listener.accept(), net::ListenerClosed);
}

}  // namespace
