// The socket calls of the platform layer, seen through net::Socket and net::Listener on 127.0.0.1: the
// behaviours Windows gets differently (connect waits, port sharing, the peer's close, a wake-able
// wait) hold on every system.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <system_error>

#include "net/nearby_socket.h"
#include "net/socket.h"
#include "support/socket_pair.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(PlatformSockets, AConnectToAClosedPortIsRefusedNotLeftWaiting) {
    int port = 0;
    {
        net::Listener l = net::Listener::open("127.0.0.1", 0, 4);
        port = l.port();
    }
    // A wait that misses the failure ends at the time-out instead, as timed_out.
    try {
        net::Socket::connect("127.0.0.1", port, 20s);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const net::ConnectError& e) {
        EXPECT_EQ(e.kind, net::ConnectFailure::refused) << e.what();
    }
}

// Another listener must not share a port in use (on Windows, SO_REUSEADDR would allow it).
TEST(PlatformSockets, APortInUseCannotBeTakenBySecondListener) {
    net::Listener first = net::Listener::open("127.0.0.1", 0, 4);
    EXPECT_THROW(net::Listener::open("127.0.0.1", first.port(), 4), std::system_error);
    EXPECT_THROW(net::Listener::open("0.0.0.0", first.port(), 4), std::system_error);
}

TEST(PlatformSockets, PeerClosedOnlyOnceThePeerHasClosed) {
    auto pair = test::socket_pair();
    EXPECT_FALSE(pair.server.peer_closed());
    // More than one read takes: what the first read leaves waits in the system.
    const std::string data(100'000, 'x');
    pair.client.send_all(data.data(), data.size());
    char c;
    ASSERT_EQ(pair.server.recv_some(&c, 1), 1u);
    EXPECT_FALSE(pair.server.peer_closed()) << "bytes waiting do not count as closed";
    // (Windows sees the close only behind the bytes sent before it, so they are read first.)
    std::string rest(data.size() - 1, '\0');
    for (std::size_t got = 0; got < rest.size();) got += pair.server.recv_some(rest.data() + got, rest.size() - got);
    pair.client.close();
    EXPECT_TRUE(test::wait_for([&] { return pair.server.peer_closed(); }, 5s));
}

TEST(PlatformSockets, AnIdleReadEndsWithItsTimeOutAndAShutdownWakesABlockedOne) {
    auto pair = test::socket_pair();
    pair.server.set_idle_timeout(100ms);
    char buf[8];
    EXPECT_THROW(pair.server.recv_some(buf, sizeof buf), net::IdleTimeout);
    pair.server.set_idle_timeout(0ms);
    auto blocked = std::async(std::launch::async, [&] { return pair.server.recv_some(buf, sizeof buf); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    pair.server.shutdown();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "shutdown did not wake the reader";
    try {
        EXPECT_EQ(blocked.get(), 0u);
    } catch (const std::system_error&) {
        // a woken read may also report the shut-down connection as an error
    }
}

// A receiver that gives a connection up reads what is still queued before it closes; the close must
// still reach a sender blocked on the full window, or the sender waits for ever.
TEST(PlatformSockets, AConnectionGivenUpReachesAWriterBlockedOnIt) {
    auto [client, server] = test::socket_pair();
    const std::string chunk(1 << 20, 'x');
    auto writer = std::async(std::launch::async, [&client = client, &chunk] {
        try {
            for (int i = 0; i < 512; ++i) client.send_all(chunk.data(), chunk.size());
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    });
    ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout);  // the window is full
    server.shutdown();
    char buf[65536];
    try {
        while (server.recv_some(buf, sizeof buf) > 0) {}
    } catch (const std::system_error&) {
    }
    server.close();
    const bool ended = writer.wait_for(10s) == std::future_status::ready;
    if (!ended) client.shutdown();  // lets the test end
    EXPECT_TRUE(ended) << "the writer still waits";
    EXPECT_TRUE(writer.get()) << "the writer saw no error";
}

TEST(PlatformSockets, ClosingTheNearbySocketEndsAWaitingReceiveAtOnce) {
    net::NearbySocket s;
    auto waiting = std::async(std::launch::async, [&] {
        std::string datagram, from;
        return s.receive(datagram, from, std::chrono::milliseconds(60'000));
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    s.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "close did not end the wait";
    EXPECT_FALSE(waiting.get());
}

}  // namespace
