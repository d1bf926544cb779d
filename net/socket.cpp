#include "net/socket.h"

#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <array>
#include <csignal>
#include <mutex>
#include <cstring>
#include <atomic>
#include <boost/asio.hpp>
#include <vector>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A peer that closes while we write must give an error, not kill the process with SIGPIPE
// (sendfile has no MSG_NOSIGNAL), so the signal is ignored once sockets are in use.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

[[noreturn]] void throw_system(const boost::system::error_code& ec) {
    throw std::system_error(std::error_code(ec.value(), std::system_category()), ec.message());
}

}  // namespace

// Small reads (message headers, small files) are served from one read-ahead buffer of at most
// READ_AHEAD bytes, so a folder of many small files costs a few system calls per buffer rather than
// several per file. Reads of a whole chunk or more bypass it and land directly in the caller's buffer.
constexpr std::size_t READ_AHEAD = 65536;

struct Socket::Impl {
    asio::io_context io;
    tcp::socket sock{io};
    std::atomic<long long> idle_ms{0};
    std::vector<char> ahead;
    std::size_t ahead_pos = 0;
    std::size_t ahead_len = 0;

    std::size_t read_socket(void* buf, std::size_t max) {
        const long long idle = idle_ms.load();
        if (idle > 0) {
            pollfd p{sock.native_handle(), POLLIN, 0};
            int r;
            do {
                r = ::poll(&p, 1, static_cast<int>(idle));
            } while (r < 0 && errno == EINTR);
            if (r == 0) throw IdleTimeout("Baglanti zaman asimina ugradi");
        }
        boost::system::error_code ec;
        std::size_t n = sock.read_some(asio::buffer(buf, max), ec);
        if (ec == asio::error::eof) return 0;
        if (ec) throw_system(ec);
        return n;
    }
};

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() { close(); }

Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    ignore_sigpipe();
    Socket s;
    auto& io = s.impl_->io;
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec) throw ConnectError(ConnectFailure::other, ec.message());

    // The attempt runs asynchronously so that it can be abandoned after `timeout`.
    boost::system::error_code result = asio::error::would_block;
    asio::async_connect(s.impl_->sock, endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    io.run_for(timeout);
    if (result == asio::error::would_block) {
        s.impl_->sock.close(ec);
        io.run();  // lets the cancelled handler finish before `result` goes out of scope
        throw ConnectError(ConnectFailure::timed_out, "timed out");
    }
    io.restart();
    if (result == asio::error::connection_refused)
        throw ConnectError(ConnectFailure::refused, result.message());
    if (result) throw ConnectError(ConnectFailure::other, result.message());
    // The asynchronous connect left the descriptor non-blocking; sendfile below needs it blocking.
    s.impl_->sock.native_non_blocking(false, ec);
    s.impl_->sock.set_option(tcp::no_delay(true), ec);
    return s;
}

bool Socket::is_open() const { return impl_ && impl_->sock.is_open(); }

void Socket::send_all(const void* data, std::size_t n) { send_all(data, n, nullptr, 0); }

void Socket::send_all(const void* a, std::size_t na, const void* b, std::size_t nb) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a, na), asio::buffer(b, nb)};
    boost::system::error_code ec;
    asio::write(impl_->sock, bufs, ec);
    if (ec) throw_system(ec);
}

std::size_t Socket::send_file(int fd, std::int64_t offset, std::size_t n) {
    std::size_t sent = 0;
#ifdef __linux__
    int sfd = impl_->sock.native_handle();
    off_t off = static_cast<off_t>(offset);
    while (sent < n) {
        ssize_t r = ::sendfile(sfd, fd, &off, n - sent);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) break;  // not supported for this file: copy below
            throw std::system_error(errno, std::system_category(), std::strerror(errno));
        }
        if (r == 0) return sent;  // the file ended early
        sent += static_cast<std::size_t>(r);
    }
    if (sent == n) return sent;
#endif
    std::vector<char> buf(std::min<std::size_t>(n - sent, 65536));
    while (sent < n) {
        ssize_t r = ::pread(fd, buf.data(), std::min(buf.size(), n - sent), static_cast<off_t>(offset + sent));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), std::strerror(errno));
        }
        if (r == 0) break;
        send_all(buf.data(), static_cast<std::size_t>(r));
        sent += static_cast<std::size_t>(r);
    }
    return sent;
}

std::size_t Socket::recv_some(void* buf, std::size_t max) {
    auto& im = *impl_;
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

void Socket::set_idle_timeout(std::chrono::milliseconds t) { impl_->idle_ms.store(t.count()); }

void Socket::shutdown() noexcept {
    if (impl_ && impl_->sock.is_open()) ::shutdown(impl_->sock.native_handle(), SHUT_RDWR);
}

void Socket::close() noexcept {
    if (!impl_) return;
    boost::system::error_code ec;
    impl_->sock.close(ec);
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

struct Listener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<bool> closed{false};
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() { close(); }

Listener Listener::open(const std::string& address, int port, int backlog) {
    ignore_sigpipe();
    Listener l;
    auto& acc = l.impl_->acceptor;
    boost::system::error_code ec;
    if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::system_category(), "port must be 0-65535");
    auto addr = asio::ip::make_address_v4(address, ec);
    if (ec) throw_system(ec);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (ec) throw_system(ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) throw_system(ec);
    acc.bind(ep, ec);
    if (ec) throw_system(ec);
    acc.listen(backlog, ec);
    if (ec) throw_system(ec);
    return l;
}

Socket Listener::accept() {
    Socket s;
    boost::system::error_code ec;
    for (;;) {
        if (impl_->closed.load()) throw std::system_error(EBADF, std::system_category(), "listener closed");
        impl_->acceptor.accept(s.impl_->sock, ec);
        if (!ec) break;
        // A connection that was reset before we took it is no reason to stop listening.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
        throw_system(ec);
    }
    if (impl_->closed.load()) throw std::system_error(EBADF, std::system_category(), "listener closed");
    boost::system::error_code ignored;
    s.impl_->sock.set_option(tcp::no_delay(true), ignored);
    return s;
}

int Listener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

bool Listener::is_open() const { return impl_ && !impl_->closed.load() && impl_->acceptor.is_open(); }

void Listener::close() noexcept {
    if (!impl_ || impl_->closed.exchange(true)) return;
    // shutdown() wakes a thread blocked in accept(); the descriptor itself is closed by the
    // acceptor's destructor once no thread can be inside accept any more.
    if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace net
