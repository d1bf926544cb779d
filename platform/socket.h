// The socket calls that differ between systems, on sockets that Boost.Asio (or the caller) opened.
// Errors are std::error_code values of the system's category; the predicates below classify them, as
// Winsock's numbers are not errno values.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/native.h"

namespace platform {

// Waits until `s` is readable (or writable) or `timeout_ms` has passed (-1: no limit); false on
// time-out. A hang-up or an error counts as ready: the next read or write reports it.
// A wait given `stop` also ends (as ready) once another thread has set it. On POSIX the shutdown
// that goes with setting it wakes the wait anyway; on Windows a shutdown or a cancel does not
// reliably wake a poll in another thread, so waits there look at the mark every 100 ms.
bool wait_socket(NativeSocket s, bool for_write, int timeout_ms, const std::atomic<bool>* stop = nullptr);

// Waits for a non-blocking connect of `s` to finish, false once `timeout_ms` has passed; `result` is
// then its outcome (empty when connected). (WSAPoll misses failed connects on older Windows 10 and
// on Windows Server 2019, so Windows waits with select.)
bool wait_connected(NativeSocket s, int timeout_ms, std::error_code& result);

// True once the peer has closed its end (or the connection broke); never blocks. Bytes waiting to be
// read do not count as closed. (Windows can tell a close only once the bytes before it were read.)
bool peer_closed(NativeSocket s);

// TCP keepalive with probes after a minute of silence, every 15 s (4 times; Windows decides how many).
void enable_keepalive(NativeSocket s) noexcept;

// Waits until `s` can take more bytes, the peer has sent something or closed while it cannot, or
// `timeout_ms` has passed (-1: no limit). A hang-up or an error counts as writable: the next write
// reports it.
// `stop` as for wait_socket.
enum class WriteWait { writable, peer_spoke, timed_out };
WriteWait wait_writable(NativeSocket s, int timeout_ms, const std::atomic<bool>* stop = nullptr);

// The next close of `s` resets the connection instead of ending it in order. A connection given up
// after its reading was shut down may have had its bytes drained without the window reopening; an
// orderly close would then leave a peer that still writes probing a closed window for ever.
void reset_on_close(NativeSocket s) noexcept;

enum class Direction { send, both };
// shutdown(2); false when it failed.
bool shutdown_socket(NativeSocket s, Direction d) noexcept;

// This side reads no more from `s` but may still send (why it stopped); a thread waiting to read is
// woken (with the caller's stop mark set, see wait_socket) and finds the end of the stream. POSIX
// shuts the reading down. Windows only cancels pending reads: a socket whose reading is shut down
// there resets the connection as soon as more bytes arrive, and the reset drops what this side
// still had to say.
void stop_reading(NativeSocket s) noexcept;

// After this side's sending was shut down, before the close: waits, at most `max`, until the peer
// has what was sent, or the connection was reset. A close with the peer's bytes unread resets the
// connection, and the reset drops what the peer has not acknowledged yet. Linux asks the kernel
// until everything sent is acknowledged. Windows cannot be asked, so there the bytes the peer still
// sends are read and dropped until it closes its end (it has then read ours); the close that follows
// finds nothing unread.
void wait_acknowledged(NativeSocket s, std::chrono::milliseconds max) noexcept;

void close_socket(NativeSocket s) noexcept;

// Before bind: the listening port is this socket's alone, and can be bound again at once after a
// restart. SO_REUSEADDR on POSIX; on Windows that option would let another process share the port,
// so SO_EXCLUSIVEADDRUSE instead.
std::error_code claim_port(NativeSocket s);

// A peer that closes while we write gives an error instead of ending the process (SIGPIPE).
void ignore_broken_pipe();

// Raises the soft limit on open descriptors to the hard limit (once) and returns the limit in force;
// a fixed budget where the system has no such limit.
int raise_descriptor_limit();

// Accepts the next connection of the listening socket `listener` (not inherited by child
// processes); `peer` gets its IPv4 address as text.
NativeSocket accept_socket(NativeSocket listener, std::string& peer, std::error_code& ec);
bool valid_socket(NativeSocket s);

// Whether `ec`, from binding a listening socket, means that another socket holds the port. Windows
// also answers "access denied" for a port held exclusively (SO_EXCLUSIVEADDRUSE, as our listeners
// hold theirs) in some cases.
bool port_taken(const std::error_code& ec);

// A failure of accept that concerns one queued connection: the next one may be fine.
bool is_connection_error(const std::error_code& ec);
// The system is short of something that closing connections gives back.
bool is_shortage(const std::error_code& ec);
// The connection broke (reset, aborted, timed out, shut down, unreachable).
bool is_broken_connection(const std::error_code& ec);

// A socket call's error number (errno; a Winsock or Win32 number on Windows) as an error code that
// compares equal to the std::errc conditions (connection_reset, address_in_use, ...) on every system
// and whose message is the system's own words. (GCC's std::system_category() on Windows maps none of
// Winsock's numbers and words them "Unknown error".)
std::error_code socket_error_code(int value);

// The last socket call's error number on this thread (errno; WSAGetLastError on Windows), and its
// reset before a call whose failure is read that way.
int socket_error();
void clear_socket_error();

// The local IPv4 address the system would send from toward `ipv4` (a UDP connect sends nothing);
// empty when it cannot tell.
std::string local_address_toward(const std::string& ipv4);

// The multicast interface (as text) and TTL set on a UDP socket; empty / -1 when unknown.
std::string multicast_interface(NativeSocket s);
int multicast_ttl(NativeSocket s);

// A socket wait that another thread can cut short, for the nearby finder's UDP socket.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // Waits until `s` is readable, `timeout` has passed or wake() was called; true only when
    // readable and not woken.
    bool wait_readable(NativeSocket s, std::chrono::milliseconds timeout);
    // Safe from any thread; every later wait returns at once.
    void wake() noexcept;

private:
    NativeSocket fds_[2];
};

}  // namespace platform
