// A listener that accepts on its own thread and keeps every accepted socket until it goes away; the
// first `trusted` connections are marked as having proved themselves.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace test {

struct AcceptingServer {
    explicit AcceptingServer(net::ConnectionLimits limits, int trusted = 0)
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
    ~AcceptingServer() {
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

}  // namespace test
