#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>

#include "platform/win32/win32.h"

namespace platform {

namespace {

// How long one accept waits before its caller checks whether the listener was closed meanwhile.
constexpr int ACCEPT_SLICE_MS = 200;
// How long one poll waits before a stoppable wait looks at its stop mark again.
constexpr int STOP_SLICE_MS = 100;

// Winsock is ready before the first socket call of ours (Boost.Asio starts it too, for its own).
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Winsock's and Win32's numbers, worded by the system and matched to the portable conditions.
class SocketCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int value) const override { return win32::error_text(static_cast<DWORD>(value)); }
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (value) {
            case WSAEADDRINUSE: return std::errc::address_in_use;
            case WSAEADDRNOTAVAIL: return std::errc::address_not_available;
            case WSAECONNREFUSED: return std::errc::connection_refused;
            case WSAECONNRESET: case ERROR_NETNAME_DELETED: return std::errc::connection_reset;
            case WSAECONNABORTED: case ERROR_CONNECTION_ABORTED: return std::errc::connection_aborted;
            case WSAESHUTDOWN: return std::errc::broken_pipe;
            case WSAENOTCONN: return std::errc::not_connected;
            case WSAETIMEDOUT: return std::errc::timed_out;
            case WSAENETDOWN: return std::errc::network_down;
            case WSAENETRESET: return std::errc::network_reset;
            case WSAENETUNREACH: return std::errc::network_unreachable;
            case WSAEHOSTUNREACH: return std::errc::host_unreachable;
            case WSAEWOULDBLOCK: return std::errc::operation_would_block;
            case WSAEINTR: return std::errc::interrupted;
            case WSAEMFILE: return std::errc::too_many_files_open;
            case WSAENOBUFS: return std::errc::no_buffer_space;
            case WSAEACCES: return std::errc::permission_denied;
            case WSAEINVAL: return std::errc::invalid_argument;
            case WSAEMSGSIZE: return std::errc::message_size;
            case ERROR_OPERATION_ABORTED: return std::errc::operation_canceled;
            default: return {value, *this};
        }
    }
};

std::error_code wsa_error() { return socket_error_code(WSAGetLastError()); }

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// WSAPoll on one socket; with a stop mark, in slices, ending (as 1, ready) once it is set.
int poll_stoppable(WSAPOLLFD& p, int timeout_ms, const std::atomic<bool>* stop) {
    if (!stop) return WSAPoll(&p, 1, timeout_ms);
    const long long until = timeout_ms < 0 ? -1 : steady_ms() + timeout_ms;
    for (;;) {
        if (*stop) return 1;
        const long long left = until < 0 ? STOP_SLICE_MS : until - steady_ms();
        if (left <= 0) return 0;
        p.revents = 0;
        const int r = WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, STOP_SLICE_MS)));
        if (r != 0) return r;
    }
}

}  // namespace

bool wait_socket(NativeSocket s, bool for_write, int timeout_ms, const std::atomic<bool>* stop) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    return poll_stoppable(p, timeout_ms, stop) != 0;
}

WriteWait wait_writable(NativeSocket s, int timeout_ms, const std::atomic<bool>* stop) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLWRNORM | POLLRDNORM;
    const int r = poll_stoppable(p, timeout_ms, stop);
    if (r == 0) return WriteWait::timed_out;
    if (r < 0 || (stop && *stop) || (p.revents & (POLLWRNORM | POLLERR | POLLHUP))) return WriteWait::writable;
    return WriteWait::peer_spoke;
}

void reset_on_close(NativeSocket s) noexcept {
    const LINGER abort_close{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close), sizeof abort_close);
}

bool wait_connected(NativeSocket s, int timeout_ms, std::error_code& result) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &tv);
    if (r == 0) return false;
    if (r < 0) {
        result = wsa_error();
        return true;
    }
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    result = err ? socket_error_code(err) : std::error_code();
    return true;
}

bool peer_closed(NativeSocket s) {
    // Windows has no POLLRDHUP: readable with nothing to peek means the peer's end of stream.
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    const int n = recv(s, &c, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

void enable_keepalive(NativeSocket s) noexcept {
    // The probe count is the system's (10 since Vista); time and interval are ours.
    tcp_keepalive values{1, 60'000, 15'000};
    DWORD got = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &got, nullptr, nullptr);
}

bool shutdown_socket(NativeSocket s, Direction d) noexcept {
    const bool done = shutdown(s, d == Direction::send ? SD_SEND : SD_BOTH) == 0;
    // Unlike POSIX, a shutdown does not wake a read that another thread is blocked in; cancelling
    // the socket's pending I/O does (the read then fails as aborted).
    if (d != Direction::send) CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    return done;
}

void stop_reading(NativeSocket s) noexcept { CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr); }

void wait_acknowledged(NativeSocket s, std::chrono::milliseconds max) noexcept {
    const long long until = steady_ms() + max.count();
    char scratch[16384];
    for (long long left = max.count(); left > 0; left = until - steady_ms()) {
        if (!wait_socket(s, false, static_cast<int>(left))) return;
        if (recv(s, scratch, sizeof scratch, 0) <= 0) return;  // closed (it has read ours) or broken
    }
}

void close_socket(NativeSocket s) noexcept { closesocket(s); }

std::error_code claim_port(NativeSocket s) {
    BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return wsa_error();
    return {};
}

void ignore_broken_pipe() {}  // Windows has no SIGPIPE: a send to a closed peer fails with an error

int raise_descriptor_limit() {
    // Sockets are kernel handles without a per-process cap like RLIMIT_NOFILE; this budget keeps the
    // listeners' connection caps (a share of it) where they are on a typical Linux system.
    return 1 << 16;
}

NativeSocket accept_socket(NativeSocket listener, std::string& peer, std::error_code& ec) {
    start_winsock();
    // A shut-down listener does not refuse later accepts on Windows as it does on POSIX, and nothing
    // wakes an accept entered after the shutdown: the wait goes in slices, each ending as a would-block
    // failure so that the caller looks at its own state again.
    WSAPOLLFD p{};
    p.fd = listener;
    p.events = POLLRDNORM;
    const int r = WSAPoll(&p, 1, ACCEPT_SLICE_MS);
    if (r <= 0 || !(p.revents & POLLRDNORM)) {
        // A shut-down listener may report itself as hung up at once (Wine does): no spinning on it.
        if (r != 0) Sleep(ACCEPT_SLICE_MS);
        ec = socket_error_code(WSAEWOULDBLOCK);
        return INVALID_SOCKET;
    }
    sockaddr_in from{};
    int len = sizeof from;
    const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
    if (s == INVALID_SOCKET) {
        ec = wsa_error();
        return s;
    }
    ec.clear();
    // Sockets are not inherited by child processes unless asked; say so for the tunnel tool's sake.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = text;
    return s;
}

bool valid_socket(NativeSocket s) { return s != INVALID_SOCKET; }

bool is_connection_error(const std::error_code& ec) {
    switch (ec.value()) {
        case WSAEINTR: case WSAEWOULDBLOCK: case WSAECONNABORTED: case WSAENETDOWN: case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH: case WSAENETUNREACH: case WSAETIMEDOUT: case WSAECONNRESET:
            return true;
        default:
            return false;
    }
}

bool is_shortage(const std::error_code& ec) { return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS; }

bool is_broken_connection(const std::error_code& ec) {
    switch (ec.value()) {
        case WSAECONNRESET: case WSAENOTCONN: case WSAETIMEDOUT: case WSAECONNABORTED: case WSAESHUTDOWN:
        case WSAEHOSTUNREACH: case WSAENETRESET:
            return true;
        default:
            return false;
    }
}

bool port_taken(const std::error_code& ec) {
    return ec == std::errc::address_in_use || ec == std::errc::permission_denied;
}

std::error_code socket_error_code(int value) {
    static const auto* category = new SocketCategory;  // never destroyed: detached threads may outlive exit
    return {value, *category};
}

int socket_error() { return WSAGetLastError(); }

void clear_socket_error() { WSASetLastError(0); }

std::string local_address_toward(const std::string& ipv4) {
    start_winsock();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return {};
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return {};
    std::string result;
    sockaddr_in local{};
    int len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        result = text;
    closesocket(s);
    return result;
}

std::string multicast_interface(NativeSocket s) {
    in_addr addr{};
    int len = sizeof addr;
    if (getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&addr), &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &addr, text, sizeof text) ? std::string(text) : std::string();
}

int multicast_ttl(NativeSocket s) {
    DWORD ttl = 0;  // Winsock reads and writes this option as a DWORD
    int len = sizeof ttl;
    if (getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), &len) != 0) return -1;
    return static_cast<int>(ttl);
}

// Windows cannot poll a pipe together with a socket: wake() sends a datagram to a UDP socket of its
// own on the loopback interface, which the wait polls beside the caller's socket.
Waker::Waker() : fds_{INVALID_SOCKET, INVALID_SOCKET} {
    start_winsock();
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) win32::throw_error(static_cast<DWORD>(WSAGetLastError()), "socket");
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        win32::throw_error(static_cast<DWORD>(e), "socket");
    }
    fds_[0] = s;
}

Waker::~Waker() {
    if (fds_[0] != INVALID_SOCKET) closesocket(fds_[0]);
}

bool Waker::wait_readable(NativeSocket s, std::chrono::milliseconds timeout) {
    WSAPOLLFD p[2] = {};
    p[0].fd = s;
    p[0].events = POLLRDNORM;
    p[1].fd = fds_[0];
    p[1].events = POLLRDNORM;
    const int r = WSAPoll(p, 2, static_cast<int>(timeout.count()));
    return r > 0 && !(p[1].revents & POLLRDNORM) && (p[0].revents & POLLRDNORM);
}

void Waker::wake() noexcept {
    const char b = 1;
    send(fds_[0], &b, 1, 0);
}

}  // namespace platform
