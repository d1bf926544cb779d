// A man in the middle on loopback: takes one connection, connects on to `target_port`, and passes
// the first frames of each direction one by one, then raw bytes, both ways. It records what passes
// and can flip one bit on the way.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "net/socket.h"

namespace test {

class Relay {
public:
    enum Direction { to_receiver = 0, to_sender = 1 };
    // The lowest bit of byte `pos` of frame `frame` (its payload), or with frame < 0 of the raw
    // bytes that follow the frames, is flipped.
    struct Flip {
        Direction direction;
        int frame;
        std::size_t pos;
    };

    // `frames`: how many frames each direction passes as frames before raw bytes.
    Relay(int target_port, std::optional<Flip> flip = std::nullopt, int frames = 2)
        : listener_(net::Listener::open("127.0.0.1", 0, 4)), flip_(flip), frames_(frames),
          thread_([this, target_port] { run(target_port); }) {}

    ~Relay() {
        listener_.close();
        {
            std::lock_guard lk(m_);
            for (net::Socket* s : live_)
                if (s) s->shutdown();
        }
        thread_.join();
    }

    int port() const { return listener_.port(); }

    // Frames that went one way, as they arrived (before any flip), once the relay is done with them.
    std::vector<std::string> frames(Direction d) {
        std::lock_guard lk(m_);
        return frames_seen_[d];
    }
    // Everything that went one way, frames included.
    std::string bytes(Direction d) {
        std::lock_guard lk(m_);
        return bytes_seen_[d];
    }

private:
    void run(int target_port) {
        try {
            net::Socket a = listener_.accept();
            net::Socket b = net::Socket::connect("127.0.0.1", target_port, std::chrono::seconds(5));
            {
                std::lock_guard lk(m_);
                live_ = {&a, &b};
            }
            std::thread back([&] { pump(b, a, to_sender); });
            pump(a, b, to_receiver);
            back.join();
            std::lock_guard lk(m_);
            live_ = {nullptr, nullptr};
        } catch (const std::exception&) {  // closed before anyone came, or the target is gone
        }
    }

    void pump(net::Socket& from, net::Socket& to, Direction d) {
        try {
            for (int i = 0; i < frames_; ++i) {
                std::string payload = core::recv_frame(from, core::MAX_MESSAGE);
                record(d, payload, true);
                if (flip_ && flip_->direction == d && flip_->frame == i && flip_->pos < payload.size())
                    payload[flip_->pos] ^= 1;
                core::send_frame(to, payload);
            }
            char buf[16384];
            std::size_t offset = 0;
            for (;;) {
                const std::size_t n = from.recv_some(buf, sizeof buf);
                if (n == 0) break;
                record(d, std::string(buf, n), false);
                if (flip_ && flip_->direction == d && flip_->frame < 0 && flip_->pos >= offset &&
                    flip_->pos < offset + n)
                    buf[flip_->pos - offset] ^= 1;
                offset += n;
                to.send_all(buf, n);
            }
        } catch (const std::exception&) {  // either side went away
        }
        from.shutdown();
        to.shutdown();
    }

    void record(Direction d, const std::string& data, bool frame) {
        std::lock_guard lk(m_);
        if (frame) {
            frames_seen_[d].push_back(data);
            bytes_seen_[d] += core::frame_of(data);
        } else {
            bytes_seen_[d] += data;
        }
    }

    net::Listener listener_;
    std::optional<Flip> flip_;
    int frames_;
    std::mutex m_;
    std::array<std::vector<std::string>, 2> frames_seen_;
    std::array<std::string, 2> bytes_seen_;
    std::array<net::Socket*, 2> live_{};  // for the destructor to end the pumps
    std::thread thread_;
};

}  // namespace test
