// TCP sockets and listeners for every server of the application: the peer port and, through
// HttpServer, the phone, editor-bridge and sign-in callback ports.
//
// Design: blocking sockets, one thread per connection, and `poll` for every time limit. Each
// connection costs exactly one descriptor: all sockets belong to one process-wide Asio context that
// nobody runs (it only owns the registrations), so there is no reactor, eventfd or timerfd per
// connection. We chose this over asynchronous I/O because every handler of ours is a straight-line
// exchange (read a message, ask the user, stream a file), which reads best as blocking code, and the
// connection caps below keep the thread count bounded. Boost.Asio stays inside the .cpp files so
// users of this header compile quickly.
//
// Listeners hold a budget of connections (ConnectionLimits): a connection beyond it is closed at
// once, before any thread is made for it, unless room can be made by evicting the oldest connection
// that has not yet proved itself (Socket::set_trusted: the PIN or key was right). So a flood from one
// address, or from many, cannot lock a legitimate sender out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/native.h"

namespace net {

// Why a connection attempt failed; the sender words its message after this.
enum class ConnectFailure { refused, timed_out, other };

struct ConnectError : std::runtime_error {
    ConnectError(ConnectFailure kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    ConnectFailure kind;
};

// Raised by recv_some when nothing arrived within the idle time-out, or the deadline has passed.
struct IdleTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The two ends of an encrypted connection: the sender is the client.
enum class TlsRole { client, server };

// The encrypted channel could not be set up ("Secure handshake failed: …") or broke ("Secure
// connection failed: …", e.g. a record that fails its integrity check).
struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The channel's fixed choices; tests narrow the suites or lower the key-update interval.
struct TlsSettings {
    // SHA-256 suites only: an external key is bound to its hash, and OpenSSL's default list would
    // pick a SHA-384 suite and fail every handshake.
    std::string suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
    // Fresh traffic keys after this many bytes sent, far within AES-GCM's limit for one key.
    std::uint64_t key_update_bytes = std::uint64_t(128) << 30;
};

// Raised by Listener::accept once the listener has been closed.
struct ListenerClosed : std::runtime_error {
    ListenerClosed() : std::runtime_error("listener closed") {}
};

// How many connections one listener keeps open at once, in all and from one remote address.
struct ConnectionLimits {
    int total = 256;
    int per_address = 32;
};

// Raises this process's soft limit on open descriptors to its hard limit (once; later calls do
// nothing), and returns the soft limit now in force.
int raise_descriptor_limit();

// `limits` lowered, where needed, so that the listener uses at most `share` (0-1) of this process's
// descriptors: caps above the descriptor limit would turn a flood into failing accepts for everyone
// instead of evictions of the flood.
ConnectionLimits fit_to_descriptors(ConnectionLimits limits, double share);

class Socket {
public:
    Socket();
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    // Resolves `host` (IPv4) and connects, allowing `timeout` for the connection to be made; from the
    // local address `source` when one is given.
    static Socket connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                          const std::string& source = {});

    bool is_open() const;

    // Hands all bytes to the socket; the two-buffer form gathers them into one send.
    void send_all(const void* data, std::size_t n);
    void send_all(const void* a, std::size_t na, const void* b, std::size_t nb);

    // Sends `n` bytes of the open file `fd` from `offset` without copying through user space where
    // the system allows it; returns the bytes sent (fewer only at the file's end).
    std::size_t send_file(platform::NativeFile fd, std::int64_t offset, std::size_t n);

    // Up to `max` bytes; 0 means the peer closed. Throws IdleTimeout after the idle time-out or once
    // the deadline has passed.
    std::size_t recv_some(void* buf, std::size_t max);

    // Moves up to `max` bytes from the socket straight into the file `fd` at its current offset
    // (through a kernel pipe where the system allows it, else through `scratch`); returns the bytes
    // moved, 0 when the peer closed. Time limits as recv_some.
    std::size_t recv_to_file(platform::NativeFile fd, std::size_t max, char* scratch, std::size_t scratch_size);

    // True once the peer has closed its end (or the connection broke); never blocks. Bytes waiting
    // to be read do not count as closed.
    bool peer_closed() const;

    // Waits `t` while nothing happens on the connection: false as soon as the peer sends or closes,
    // or shutdown() is called from another thread; true when the time passed quietly.
    bool wait_quiet(std::chrono::milliseconds t) const;

    // Zero turns the idle time-out off (the default).
    void set_idle_timeout(std::chrono::milliseconds t);
    // Every read fails with IdleTimeout once `d` from now has passed; zero removes the deadline.
    void set_deadline(std::chrono::milliseconds d);

    // From here on the connection runs inside TLS 1.3 keyed by `psk` (the result of the PIN
    // exchange), and every call above reads and writes through it, time limits included. Throws
    // TlsError when the handshake fails (the connection is then of no further use) and IdleTimeout
    // when the peer stops answering. Bytes that arrived before the handshake fail it: an honest peer
    // sends none.
    void start_tls(TlsRole role, std::span<const unsigned char> psk, const TlsSettings& settings = {});
    bool is_tls() const;
    // The suite in use, e.g. "TLS_AES_128_GCM_SHA256"; empty on a plain connection.
    std::string tls_cipher() const;
    // Traffic-key updates this end has sent.
    std::uint64_t tls_key_updates() const;

    // TCP keepalive: a peer that vanished without closing is noticed within a few minutes even
    // while we wait without a time-out (for the receiving user's answer).
    void enable_keepalive() noexcept;

    // The connection proved itself (PIN or key); its listener no longer evicts it to make room.
    void set_trusted() noexcept;

    // Gives the connection up: wakes a thread blocked on it, and its close resets the connection so
    // that a peer still writing hears of it at once. Safe to call from another thread.
    void shutdown() noexcept;
    // Wakes a thread reading from this socket, which finds the end of the stream, and stops what the
    // peer still sends; this side may still send (why it stops). Safe from another thread.
    void shutdown_receive() noexcept;
    // Ends this side's sending and waits, at most `max`, until the peer's system has acknowledged
    // all of it: closing with the peer's data unread resets the connection, and a reset drops what
    // the peer has not acknowledged yet.
    void finish_sending(std::chrono::milliseconds max) noexcept;
    void close() noexcept;

    std::string remote_address() const;
    int remote_port() const;

private:
    friend class Listener;
    friend struct SocketAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    // Binds (the port is this listener's alone: platform::claim_port) and listens; throws
    // std::system_error with the system's message.
    static Listener open(const std::string& address, int port, int backlog, ConnectionLimits limits = {});

    // Blocks for the next connection within the limits. Shortages the system reports (out of
    // descriptors, buffers or memory) and network errors of a queued connection are survived by
    // backing off and trying again. Throws ListenerClosed once the listener is closed, and
    // std::system_error for any other failure (the caller decides whether to go on).
    Socket accept();

    int port() const;
    bool is_open() const;
    // Connections of this listener that are open now.
    int open_connections() const;

    // Closes the listener and wakes a thread blocked in accept; safe to call from another thread.
    void close() noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace net
