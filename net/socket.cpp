#include "net/socket.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_impl.h"
#include "net/tls_channel.h"
#include "platform/file_io.h"
#include "platform/socket.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system's own message, and only that, is the exception's text.
#ifdef __linux__
[[noreturn]] void throw_errno(int e) { throw std::system_error(e, std::system_category()); }
#endif

[[noreturn]] void throw_system(const boost::system::error_code& ec) {
    throw std::system_error(platform::socket_error_code(ec.value()));
}

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

asio::io_context& shared_io() {
    // Never destroyed: detached connection threads may still hold sockets while the process exits.
    static auto* io = new asio::io_context(1);
    return *io;
}

// Small reads (message headers, small files) are served from one read-ahead buffer of at most
// READ_AHEAD bytes, so a folder of many small files costs a few system calls per buffer rather than
// several per file. Reads of a whole chunk or more bypass it and land directly in the caller's buffer.
constexpr std::size_t READ_AHEAD = 65536;
// Two-part sends up to this size are joined before they are encrypted.
constexpr std::size_t SMALL_GATHER = 16384;

Socket::Impl::~Impl() { close(); }

namespace {

// How long a read may wait for its first byte under the idle time-out and the deadline; -1: no limit.
int read_wait_ms(long long idle, long long deadline) {
    if (idle <= 0 && deadline <= 0) return -1;
    long long wait = idle > 0 ? idle : -1;
    if (deadline > 0) {
        const long long left = std::max(0LL, deadline - steady_ms());
        wait = wait < 0 ? left : std::min(wait, left);
    }
    return static_cast<int>(std::min(wait, 1LL << 30));
}

}  // namespace

void Socket::Impl::wait_readable() {
    const int wait = read_wait_ms(idle_ms.load(), deadline_ms.load());
    if (wait >= 0 && !platform::wait_socket(sock.native_handle(), false, wait, &reading_stopped))
        throw IdleTimeout("Baglanti zaman asimina ugradi");
}

void Socket::Impl::wait_ready(bool for_write) {
    if (for_write) {
        // A peer that stops reading has said its last word (why it stopped) or closed: a write
        // that waits for room meanwhile would wait for ever.
        const long long idle = idle_ms.load();
        switch (platform::wait_writable(sock.native_handle(), idle > 0 ? static_cast<int>(std::min(idle, 1LL << 30)) : -1,
                                        &given_up)) {
        case platform::WriteWait::writable: return;
        case platform::WriteWait::timed_out: throw IdleTimeout("Baglanti zaman asimina ugradi");
        case platform::WriteWait::peer_spoke: throw std::system_error(std::make_error_code(std::errc::connection_reset));
        }
    }
    if (!platform::wait_socket(sock.native_handle(), false, read_wait_ms(idle_ms.load(), deadline_ms.load()), &reading_stopped))
        throw IdleTimeout("Baglanti zaman asimina ugradi");
    // The TLS layer would otherwise try the socket again: where reading is only cancelled, not shut
    // down (Windows), that would go on reading.
    if (reading_stopped) throw std::system_error(std::make_error_code(std::errc::connection_aborted));
}

std::size_t Socket::Impl::read_socket(void* buf, std::size_t max) {
    wait_readable();
    if (reading_stopped) return 0;
    boost::system::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(buf, max), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) throw_system(ec);
    return n;
}

void Socket::Impl::close() noexcept {
    if (tls) {
        tls->close_notify();
        tls.reset();
    }
    // The ticket goes first: once released, no eviction can shut down the descriptor number.
    if (ticket) ticket->release();
    boost::system::error_code ec;
    sock.close(ec);
#ifdef __linux__
    for (int& fd : pipe_fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
#endif
}

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Socket::~Socket() { close(); }

Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, const std::string& source) {
    platform::ignore_broken_pipe();
    Socket s;
    auto& sock = s.impl_->sock;
    boost::system::error_code ec;
    tcp::resolver resolver(shared_io());
    const auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec) throw ConnectError(ConnectFailure::other, ec.message());

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::system::error_code result = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        sock.close(ec);
        sock.open(tcp::v4(), ec);
        if (!ec && !source.empty()) {
            const auto from = asio::ip::make_address_v4(source, ec);
            if (!ec) sock.bind(tcp::endpoint(from, 0), ec);
        }
        if (ec) throw ConnectError(ConnectFailure::other, ec.message());
        sock.non_blocking(true, ec);
        sock.connect(entry.endpoint(), result);
        if (result == asio::error::in_progress || result == asio::error::would_block) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::error_code err;
            if (!platform::wait_connected(sock.native_handle(), static_cast<int>(std::max<long long>(0, left.count())),
                                          err)) {
                sock.close(ec);
                throw ConnectError(ConnectFailure::timed_out, "timed out");
            }
            result = boost::system::error_code(err.value(), asio::error::get_system_category());
        }
        if (!result) break;
    }
    if (result == asio::error::connection_refused) throw ConnectError(ConnectFailure::refused, result.message());
    if (result) throw ConnectError(ConnectFailure::other, result.message());
    // Blocking from here on: sendfile and the reads below expect it.
    sock.non_blocking(false, ec);
    sock.set_option(tcp::no_delay(true), ec);
    return s;
}

bool Socket::is_open() const { return impl_ && impl_->sock.is_open(); }

void Socket::send_all(const void* data, std::size_t n) { send_all(data, n, nullptr, 0); }

void Socket::send_all(const void* a, std::size_t na, const void* b, std::size_t nb) {
    if (auto& tls = impl_->tls) {
        // A frame's length prefix and a small payload go out as one record.
        if (na + nb <= SMALL_GATHER) {
            char joined[SMALL_GATHER];
            if (na) std::memcpy(joined, a, na);
            if (nb) std::memcpy(joined + na, b, nb);
            tls->write(joined, na + nb);
        } else {
            tls->write(a, na);
            tls->write(b, nb);
        }
        return;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a, na), asio::buffer(b, nb)};
    boost::system::error_code ec;
    asio::write(impl_->sock, bufs, ec);
    if (ec) throw_system(ec);
}

std::size_t Socket::send_file(platform::NativeFile fd, std::int64_t offset, std::size_t n) {
    if (impl_->tls) return impl_->tls->send_file(fd, offset, n);
    std::size_t sent = 0;
#ifdef __linux__
    int sfd = impl_->sock.native_handle();
    off_t off = static_cast<off_t>(offset);
    while (sent < n) {
        ssize_t r = ::sendfile(sfd, fd, &off, n - sent);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) break;  // not supported for this file: copy below
            throw_errno(errno);
        }
        if (r == 0) return sent;  // the file ended early
        sent += static_cast<std::size_t>(r);
    }
    if (sent == n) return sent;
#endif
    std::vector<char> buf(std::min<std::size_t>(n - sent, 65536));
    while (sent < n) {
        const std::size_t r = platform::read_at(fd, buf.data(), std::min(buf.size(), n - sent),
                                                offset + static_cast<std::int64_t>(sent));
        if (r == 0) break;
        send_all(buf.data(), r);
        sent += r;
    }
    return sent;
}

std::size_t Socket::recv_some(void* buf, std::size_t max) {
    auto& im = *impl_;
    if (im.reading_stopped) return 0;
    if (im.tls) return im.tls->read(buf, max);  // TLS keeps its own buffer of whole records
    if (im.ahead_pos == im.ahead_len) {
        if (max >= READ_AHEAD) return im.read_socket(buf, max);
        if (im.ahead.empty()) im.ahead.resize(READ_AHEAD);
        im.ahead_pos = 0;
        im.ahead_len = im.read_socket(im.ahead.data(), im.ahead.size());
        if (im.ahead_len == 0) return 0;
    }
    const std::size_t n = std::min(max, im.ahead_len - im.ahead_pos);
    std::memcpy(buf, im.ahead.data() + im.ahead_pos, n);
    im.ahead_pos += n;
    return n;
}

#ifdef __linux__
// Socket to file through the connection's pipe; nullopt when splice does not work here (the pipe is
// then given up, and the caller copies).
std::optional<std::size_t> Socket::Impl::splice_to_file(int fd, std::size_t max, char* scratch,
                                                         std::size_t scratch_size) {
    if (pipe_fds[0] == -2) return std::nullopt;
    if (pipe_fds[0] < 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        pipe_fds[0] = pipe_fds[1] = -2;
        return std::nullopt;
    }
    auto give_up = [&] {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        pipe_fds[0] = pipe_fds[1] = -2;
    };
    wait_readable();
    ssize_t in;
    do in = ::splice(sock.native_handle(), nullptr, pipe_fds[1], nullptr, max, SPLICE_F_MOVE);
    while (in < 0 && errno == EINTR);
    if (in == 0) return 0;
    if (in < 0) {
        if (errno != EINVAL && errno != ENOSYS) throw_errno(errno);
        give_up();
        return std::nullopt;
    }
    std::size_t left = static_cast<std::size_t>(in);
    while (left > 0) {
        const ssize_t out = ::splice(pipe_fds[0], nullptr, fd, nullptr, left, SPLICE_F_MOVE);
        if (out > 0) {
            left -= static_cast<std::size_t>(out);
            continue;
        }
        if (out < 0 && errno == EINTR) continue;
        if (out < 0 && errno != EINVAL && errno != ENOSYS) throw_errno(errno);
        // This file takes no splice: empty the pipe by copying, and copy from now on.
        while (left > 0) {
            const ssize_t r = ::read(pipe_fds[0], scratch, std::min(left, scratch_size));
            if (r <= 0) throw_errno(r < 0 ? errno : EIO);
            platform::write_all(fd, scratch, static_cast<std::size_t>(r));
            left -= static_cast<std::size_t>(r);
        }
        give_up();
    }
    return static_cast<std::size_t>(in);
}
#endif

std::size_t Socket::recv_to_file(platform::NativeFile fd, std::size_t max, char* scratch, std::size_t scratch_size) {
    auto& im = *impl_;
    if (im.reading_stopped) return 0;
    if (im.ahead_pos < im.ahead_len) {  // bytes already read ahead go first
        const std::size_t n = std::min(max, im.ahead_len - im.ahead_pos);
        platform::write_all(fd, im.ahead.data() + im.ahead_pos, n);
        im.ahead_pos += n;
        return n;
    }
    if (im.tls) {
        const std::size_t n = im.tls->read(scratch, std::min(max, scratch_size));
        platform::write_all(fd, scratch, n);
        return n;
    }
#ifdef __linux__
    if (auto n = im.splice_to_file(fd, max, scratch, scratch_size)) return *n;
#endif
    const std::size_t n = im.read_socket(scratch, std::min(max, scratch_size));
    platform::write_all(fd, scratch, n);
    return n;
}

bool Socket::peer_closed() const {
    if (!impl_ || !impl_->sock.is_open()) return true;
#ifdef _WIN32
    // Windows sees a close only once the bytes before it were read: inside TLS those are records
    // (the peer's close_notify among them), which the channel can take without consuming any data.
    if (impl_->tls) impl_->tls->take_arrived();
#endif
    return platform::peer_closed(impl_->sock.native_handle());
}

bool Socket::wait_quiet(std::chrono::milliseconds t) const {
    if (!impl_ || !impl_->sock.is_open()) return false;
    const long long until = steady_ms() + t.count();
    for (long long left = t.count(); left > 0; left = until - steady_ms())
        if (platform::wait_socket(impl_->sock.native_handle(), false, static_cast<int>(left), &impl_->reading_stopped))
            return false;
    return true;
}

void Socket::set_idle_timeout(std::chrono::milliseconds t) { impl_->idle_ms.store(t.count()); }

void Socket::set_deadline(std::chrono::milliseconds d) {
    impl_->deadline_ms.store(d.count() > 0 ? steady_ms() + d.count() : 0);
}

void Socket::start_tls(TlsRole role, std::span<const unsigned char> psk, const TlsSettings& settings) {
    auto& im = *impl_;
    if (im.tls) throw std::logic_error("the connection is encrypted already");
    if (im.ahead_pos < im.ahead_len)
        throw TlsError("Secure handshake failed: data arrived before the secure channel was set up");
    boost::system::error_code ec;
    im.sock.non_blocking(true, ec);
    if (ec) throw_system(ec);
    Impl* self = &im;  // stays put when the Socket is moved
    im.tls = std::make_unique<TlsChannel>(im.sock.native_handle(), role, psk, settings,
                                          [self](bool for_write) { self->wait_ready(for_write); });
}

bool Socket::is_tls() const { return impl_ && impl_->tls; }

std::string Socket::tls_cipher() const { return is_tls() ? impl_->tls->cipher() : std::string(); }

std::uint64_t Socket::tls_key_updates() const { return is_tls() ? impl_->tls->key_updates() : 0; }

void Socket::enable_keepalive() noexcept { platform::enable_keepalive(impl_->sock.native_handle()); }

void Socket::set_trusted() noexcept {
    if (impl_ && impl_->ticket) impl_->ticket->trust();
}

void Socket::shutdown() noexcept {
    if (impl_ && impl_->sock.is_open()) {
        impl_->mark_given_up();
        platform::reset_on_close(impl_->sock.native_handle());
        platform::shutdown_socket(impl_->sock.native_handle(), platform::Direction::both);
    }
}

void Socket::shutdown_receive() noexcept {
    if (impl_ && impl_->sock.is_open()) {
        impl_->reading_stopped = true;
        platform::stop_reading(impl_->sock.native_handle());
    }
}

void Socket::finish_sending(std::chrono::milliseconds max) noexcept {
    if (!impl_ || !impl_->sock.is_open()) return;
    const auto fd = impl_->sock.native_handle();
    if (platform::shutdown_socket(fd, platform::Direction::send)) platform::wait_acknowledged(fd, max);
}

void Socket::close() noexcept {
    if (impl_) impl_->close();
}

std::string Socket::remote_address() const {
    boost::system::error_code ec;
    auto ep = impl_->sock.remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}

int Socket::remote_port() const {
    boost::system::error_code ec;
    auto ep = impl_->sock.remote_endpoint(ec);
    return ec ? 0 : ep.port();
}

int raise_descriptor_limit() { return platform::raise_descriptor_limit(); }

ConnectionLimits fit_to_descriptors(ConnectionLimits limits, double share) {
    const int budget = std::max(8, static_cast<int>(raise_descriptor_limit() * share));
    limits.total = std::min(limits.total, budget);
    limits.per_address = std::min(limits.per_address, limits.total);
    return limits;
}

struct Listener::Impl {
    explicit Impl(ConnectionLimits limits) : admission(std::make_shared<Admission>(limits)) {}
    tcp::acceptor acceptor{shared_io()};
    std::shared_ptr<Admission> admission;
    std::atomic<bool> closed{false};
    std::mutex m;  // with cv: a back-off pause that close() ends at once
    std::condition_variable cv;

    void pause(std::chrono::milliseconds d) {
        std::unique_lock lk(m);
        cv.wait_for(lk, d, [&] { return closed.load(); });
    }
};

Listener::Listener() : impl_(std::make_shared<Impl>(ConnectionLimits{})) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Listener::~Listener() { close(); }

Listener Listener::open(const std::string& address, int port, int backlog, ConnectionLimits limits) {
    platform::ignore_broken_pipe();
    Listener l;
    l.impl_ = std::make_shared<Impl>(limits);
    auto& acc = l.impl_->acceptor;
    boost::system::error_code ec;
    if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::system_category(), "port must be 0-65535");
    auto addr = asio::ip::make_address_v4(address, ec);
    if (ec) throw_system(ec);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (ec) throw_system(ec);
    if (const std::error_code claimed = platform::claim_port(acc.native_handle())) throw std::system_error(claimed);
    acc.bind(ep, ec);
    if (ec) throw_system(ec);
    acc.listen(backlog, ec);
    if (ec) throw_system(ec);
    return l;
}

Socket Listener::accept() {
    auto& im = *impl_;
    auto backoff = std::chrono::milliseconds(10);
    for (;;) {
        if (im.closed.load()) throw ListenerClosed();
        std::string peer;
        std::error_code error;
        const auto fd = platform::accept_socket(im.acceptor.native_handle(), peer, error);
        if (!platform::valid_socket(fd)) {
            if (im.closed.load()) throw ListenerClosed();
            if (platform::is_connection_error(error)) continue;
            if (platform::is_shortage(error)) {
                // The queued connection stays queued; pausing keeps us from spinning on it.
                im.pause(backoff);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            throw std::system_error(error);
        }
        backoff = std::chrono::milliseconds(10);
        auto ticket = im.admission->admit(peer, fd);
        if (!ticket) {  // over the limits with nobody to make room: closed without a thread
            platform::close_socket(fd);
            continue;
        }
        Socket s;
        boost::system::error_code ec;
        s.impl_->sock.assign(tcp::v4(), fd, ec);
        if (ec) {
            ticket->release();
            platform::close_socket(fd);
            if (platform::is_shortage(platform::socket_error_code(ec.value()))) im.pause(backoff);
            continue;
        }
        ticket->on_evict([impl = s.impl_.get()] { impl->mark_given_up(); });
        s.impl_->ticket = std::move(ticket);
        s.impl_->sock.set_option(tcp::no_delay(true), ec);
        return s;
    }
}

int Listener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

bool Listener::is_open() const { return impl_ && !impl_->closed.load() && impl_->acceptor.is_open(); }

int Listener::open_connections() const { return impl_ ? impl_->admission->open_connections() : 0; }

void Listener::close() noexcept {
    if (!impl_ || impl_->closed.exchange(true)) return;
    {
        std::lock_guard lk(impl_->m);
        impl_->cv.notify_all();
    }
    // shutdown() wakes a thread blocked in accept(); the descriptor itself is closed by the
    // acceptor's destructor once no thread can be inside accept any more.
    if (impl_->acceptor.is_open())
        platform::shutdown_socket(impl_->acceptor.native_handle(), platform::Direction::both);
}

}  // namespace net
