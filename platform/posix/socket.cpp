/*
 * Holds the POSIX socket helpers: waits with poll, connection setup and teardown, accepting IPv4
 * peers, sorting errno values into kinds, process-wide setup (SIGPIPE, descriptor limit), local
 * address queries, and a Waker that lets another thread cut a wait short through a pipe. Errors
 * come back as errno values in std::system_category, and most option-setting failures are ignored.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace platform {

namespace {

// poll() for one descriptor, retried on signals; the number of ready descriptors (0: time-out).
int poll_one(int fd, short events, int timeout_ms) {
    // A retry after EINTR starts the full timeout again. A negative timeout waits without end, and
    // -1 is returned on any other error.
    pollfd p{fd, events, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r;
}

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A stop already requested returns true at once, so the caller goes on and notices it. False means
// only that the time ran out, since a poll error also returns true.
bool wait_socket(NativeSocket s, bool for_write, int timeout_ms, const std::atomic<bool>* stop) {
    if (stop && *stop) return true;
    return poll_one(s, for_write ? POLLOUT : POLLIN, timeout_ms) != 0;
}

// Input is watched too, so a peer that sends while a write waits is noticed as peer_spoke. An
// error or hang-up counts as writable so that the next write reports it.
WriteWait wait_writable(NativeSocket s, int timeout_ms, const std::atomic<bool>* stop) {
    if (stop && *stop) return WriteWait::writable;
#ifdef POLLRDHUP
    const short hangup = POLLRDHUP;
#else
    const short hangup = 0;
#endif
    pollfd p{s, static_cast<short>(POLLOUT | POLLIN | hangup), 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) return WriteWait::timed_out;
    if (r < 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP))) return WriteWait::writable;
    return WriteWait::peer_spoke;
}

// Lingering on with a zero time makes close discard unsent data and send a reset instead of a
// normal end.
void reset_on_close(NativeSocket s) noexcept {
    const linger abort_close{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

// A non-blocking connect has finished when the socket is writable, and SO_ERROR then holds its
// outcome, 0 on success. False means time-out only, with `result` left untouched.
bool wait_connected(NativeSocket s, int timeout_ms, std::error_code& result) {
    if (poll_one(s, POLLOUT, timeout_ms) == 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    result.assign(err, std::system_category());
    return true;
}

bool peer_closed(NativeSocket s) {
    pollfd p{s, static_cast<short>(POLLRDHUP), 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Where the per-socket timers exist, a silent peer is first probed after 60 s, then every 15 s,
// and is given up after 4 probes, so after about 60 + 4 × 15 = 120 s.
void enable_keepalive(NativeSocket s) noexcept {
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    int idle = 60, interval = 15, count = 4;
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// The send direction alone gives a half-close: the peer sees end of stream while this side can
// still read.
bool shutdown_socket(NativeSocket s, Direction d) noexcept {
    return ::shutdown(s, d == Direction::send ? SHUT_WR : SHUT_RDWR) == 0;
}

void stop_reading(NativeSocket s) noexcept { ::shutdown(s, SHUT_RD); }

// SIOCOUTQ counts the bytes sent but not yet acknowledged. The loop ends when that reaches 0, the
// time runs out, the ioctl fails or a reset arrives; each poll with no events waits up to 5 ms.
void wait_acknowledged(NativeSocket s, std::chrono::milliseconds max) noexcept {
#ifdef __linux__
    const long long until = steady_ms() + max.count();
    // The kernel tells no one when the last byte is acknowledged: it is asked every few
    // milliseconds, until a reset (POLLERR) says nothing more will be.
    for (int unacked = 0; ::ioctl(s, SIOCOUTQ, &unacked) == 0 && unacked > 0 && steady_ms() < until;) {
        pollfd p{s, 0, 0};
        if (::poll(&p, 1, 5) > 0 && (p.revents & POLLERR)) return;
    }
#else
    (void)s;
    (void)max;  // no way to ask: the message goes out with the close
#endif
}

void close_socket(NativeSocket s) noexcept { ::close(s); }

// Must come before bind; it lets the port be bound while old connections on it are still winding
// down.
std::error_code claim_port(NativeSocket s) {
    int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {errno, std::system_category()};
    return {};
}

// Once it has run, a write to a closed connection fails with EPIPE instead of ending the process.
void ignore_broken_pipe() {
    // sendfile has no MSG_NOSIGNAL, so the signal is ignored once sockets are in use.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The soft limit is raised to the hard limit once per process. The value returned is capped at 1
// << 20 (1048576), which is also given when the limit is unlimited or cannot be read: a hard limit
// of 524288 returns 524288.
int raise_descriptor_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
    });
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 20));
}

// Only IPv4 peers fit `from`. On failure the negative descriptor is returned and `peer` is left
// unchanged.
NativeSocket accept_socket(NativeSocket listener, std::string& peer, std::error_code& ec) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::system_category());
        return fd;
    }
    ec.clear();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = text;
    return fd;
}

bool valid_socket(NativeSocket s) { return s >= 0; }

// A true result means the failure concerns one attempt or an interruption, after which accepting
// can simply go on.
bool is_connection_error(const std::error_code& ec) {
    // Linux passes the new connection's pending network errors to accept.
    switch (ec.value()) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
        case ETIMEDOUT: case ECONNRESET:
            return true;
        default:
            return false;
    }
}

// Out of descriptors (for the process or the system), buffers or memory.
bool is_shortage(const std::error_code& ec) {
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool is_broken_connection(const std::error_code& ec) {
    const int c = ec.value();
    return c == ECONNRESET || c == EPIPE || c == ENOTCONN || c == ETIMEDOUT || c == ECONNABORTED ||
           c == ESHUTDOWN || c == EHOSTUNREACH || c == ENETRESET;
}

bool port_taken(const std::error_code& ec) { return ec == std::errc::address_in_use; }

std::error_code socket_error_code(int value) { return {value, std::system_category()}; }

int socket_error() { return errno; }

// Setting errno to 0 makes a later socket_error show only a new failure.
void clear_socket_error() { errno = 0; }

// Connecting a UDP socket sends nothing; it only makes the system pick a route, and getsockname
// then tells which local address that route uses. Empty when `ipv4` is not a dotted IPv4 address
// or there is no route.
std::string local_address_toward(const std::string& ipv4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string result;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        result = text;
    ::close(fd);
    return result;
}

std::string multicast_interface(NativeSocket s) {
    in_addr addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &addr, &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &addr, text, sizeof text) ? std::string(text) : std::string();
}

// -1 when the value cannot be read.
int multicast_ttl(NativeSocket s) {
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    if (::getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len) != 0) return -1;
    return ttl;
}

// A pipe whose write end wake() writes to.
Waker::Waker() : fds_{-1, -1} {
    // Both ends are non-blocking, so wake never blocks on a full pipe.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

Waker::~Waker() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

// True only when the socket is readable and no wake is pending: a wake wins. Nothing is drained
// from the pipe, so after one wake every later wait returns false at once.
bool Waker::wait_readable(NativeSocket s, std::chrono::milliseconds timeout) {
    pollfd p[2] = {{s, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    int r;
    do r = ::poll(p, 2, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

void Waker::wake() noexcept {
    const char b = 1;
    // When the pipe is full the write fails unnoticed, since one pending byte already does the
    // job.
    [[maybe_unused]] const auto w = ::write(fds_[1], &b, 1);
}

}  // namespace platform
