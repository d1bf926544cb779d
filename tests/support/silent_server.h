// A service that hangs: accepts connections on 127.0.0.1 and never answers, for as long as it lives.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace test {

class SilentServer {
public:
    SilentServer() : listener_(net::Listener::open("127.0.0.1", 0, 16)), thread_([this] {
        try {
            for (;;) {
                held_.push_back(listener_.accept());
                ++accepted_;
            }
        } catch (const std::exception&) {
        }
    }) {}
    ~SilentServer() {
        listener_.close();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    // Connections taken so far (each one a request left waiting).
    int accepted() const { return accepted_.load(); }

private:
    net::Listener listener_;
    std::vector<net::Socket> held_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace test
