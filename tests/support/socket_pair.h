// The two ends of one loopback connection.
#pragma once

#include <chrono>
#include <future>

#include "net/socket.h"

namespace test {

struct SocketPair {
    net::Socket client;
    net::Socket server;
};

// Port 0 lets the system pick a free port; accept runs on another thread because it blocks until
// the connect below arrives.
inline SocketPair socket_pair() {
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4);
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    net::Socket client = net::Socket::connect("127.0.0.1", listener.port(), std::chrono::seconds(5));
    return {std::move(client), accepted.get()};
}

}  // namespace test
