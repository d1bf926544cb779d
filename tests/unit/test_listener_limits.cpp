// Listener caps on real loopback sockets: connections beyond the limits are closed at once, or take
// the place of the oldest connection that has not proved itself.
#include <gtest/gtest.h>

#include <thread>

#include "net/socket.h"
#include "support/accepting_server.h"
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

net::Socket connect_from(int port, const std::string& source) {
    return net::Socket::connect("127.0.0.1", port, 5s, source);
}

TEST(ListenerLimits, PerAddressCapEvictsThatAddresssOldestUnprovenConnection) {
    test::AcceptingServer server({100, 3});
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
    test::AcceptingServer server({2, 10}, 2);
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
