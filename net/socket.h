// Blocking TCP sockets for the peer protocol, one thread per connection. Boost.Asio stays inside
// socket.cpp so users of this header compile quickly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace net {

// Why a connection attempt failed; the sender words its message after this.
enum class ConnectFailure { refused, timed_out, other };

struct ConnectError : std::runtime_error {
    ConnectError(ConnectFailure kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    ConnectFailure kind;
};

// Raised by recv_some when nothing arrived within the idle time-out.
struct IdleTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Socket {
public:
    Socket();
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    // Resolves `host` (IPv4) and connects, allowing `timeout` for the connection to be made.
    static Socket connect(const std::string& host, int port, std::chrono::milliseconds timeout);

    bool is_open() const;

    // Hands all bytes to the socket; the two-buffer form gathers them into one send.
    void send_all(const void* data, std::size_t n);
    void send_all(const void* a, std::size_t na, const void* b, std::size_t nb);

    // Sends `n` bytes of the open file `fd` from `offset` without copying through user space where
    // the system allows it; returns the bytes sent (fewer only at the file's end).
    std::size_t send_file(int fd, std::int64_t offset, std::size_t n);

    // Up to `max` bytes; 0 means the peer closed. Throws IdleTimeout after the idle time-out.
    std::size_t recv_some(void* buf, std::size_t max);

    // Zero turns the idle time-out off (the default).
    void set_idle_timeout(std::chrono::milliseconds t);

    // Wakes a thread blocked on this socket; safe to call from another thread.
    void shutdown() noexcept;
    void close() noexcept;

    std::string remote_address() const;
    int remote_port() const;

private:
    friend class Listener;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    // Binds with SO_REUSEADDR and listens; throws std::system_error with the system's message.
    static Listener open(const std::string& address, int port, int backlog);

    // Blocks for the next connection; throws std::system_error once the listener is closed.
    Socket accept();

    int port() const;
    bool is_open() const;

    // Closes the listener and wakes a thread blocked in accept; safe to call from another thread.
    void close() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
