// The inside of net::Socket, shared by socket.cpp and http_server.cpp only (it pulls in Boost.Asio).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/admission.h"
#include "net/socket.h"

namespace net {

class TlsChannel;

// The one context that owns every socket's registration. Nobody runs it: all operations are
// synchronous, with poll for time limits.
boost::asio::io_context& shared_io();

struct Socket::Impl {
    boost::asio::ip::tcp::socket sock{shared_io()};
    std::shared_ptr<Admission::Ticket> ticket;  // set for accepted connections
    std::atomic<long long> idle_ms{0};
    std::atomic<long long> deadline_ms{0};  // steady-clock milliseconds; 0: none
    // Set from other threads: reading was stopped (a receiver's cancel, or given up), or the whole
    // connection was given up. Reads then find the end of the stream and waits end at once.
    std::atomic<bool> reading_stopped{false};
    std::atomic<bool> given_up{false};
    // Both marks at once: the connection was given up (a shutdown, or an eviction by its listener).
    void mark_given_up() noexcept {
        reading_stopped = true;
        given_up = true;
    }
    std::vector<char> ahead;
    std::size_t ahead_pos = 0;
    std::size_t ahead_len = 0;
#ifdef __linux__
    int pipe_fds[2] = {-1, -1};  // for splice, made at the first use
#endif
    std::unique_ptr<TlsChannel> tls;  // once start_tls has run

    ~Impl();
    // Waits until the socket is readable within the idle time-out and the deadline (at once when
    // neither is set: the blocking read that follows waits).
    void wait_readable();
    // For the non-blocking TLS channel: readable within the time limits (without limit when none is
    // set), or writable.
    void wait_ready(bool for_write);
    std::size_t read_socket(void* buf, std::size_t max);
    void close() noexcept;
#ifdef __linux__
    std::optional<std::size_t> splice_to_file(int fd, std::size_t max, char* scratch, std::size_t scratch_size);
#endif
};

// For http_server.cpp, which runs Boost.Beast on an accepted Socket.
struct SocketAccess {
    static boost::asio::ip::tcp::socket& asio(Socket& s) { return s.impl_->sock; }
};

}  // namespace net
