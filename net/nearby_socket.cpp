#include "net/nearby_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace asio = boost::asio;
using asio::ip::udp;

namespace net {

std::string nearby_interface() {
    const char* v = std::getenv("VANTELO_NEARBY_IFACE");
    return v ? std::string(v) : std::string();
}

struct NearbySocket::Impl {
    asio::io_context io;  // never run: every call below is synchronous
    udp::socket socket{io};
    udp::endpoint group{asio::ip::make_address_v4(NEARBY_GROUP), NEARBY_PORT};
    std::atomic<bool> closed{false};
    std::mutex send_lock;  // a send never overtakes the last datagram of send_last
    int wake[2] = {-1, -1};  // a pipe whose write end close() writes to
};

NearbySocket::NearbySocket() : _impl(std::make_unique<Impl>()) {
    auto& s = _impl->socket;
    const std::string iface = nearby_interface();
    const auto iface_addr = iface.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(iface);
    s.open(udp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    s.bind(udp::endpoint(asio::ip::address_v4::any(), NEARBY_PORT));
    s.set_option(asio::ip::multicast::join_group(_impl->group.address().to_v4(), iface_addr));
    if (!iface.empty()) s.set_option(asio::ip::multicast::outbound_interface(iface_addr));
    s.set_option(asio::ip::multicast::enable_loopback(true));
    s.set_option(asio::ip::multicast::hops(1));
    if (::pipe2(_impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

NearbySocket::~NearbySocket() {
    boost::system::error_code ignored;
    _impl->socket.close(ignored);
    for (int fd : _impl->wake)
        if (fd >= 0) ::close(fd);
}

void NearbySocket::send(const std::string& datagram) noexcept {
    std::lock_guard lk(_impl->send_lock);
    if (_impl->closed.load()) return;
    boost::system::error_code ignored;
    _impl->socket.send_to(asio::buffer(datagram), _impl->group, 0, ignored);
}

void NearbySocket::send_last(const std::string& datagram) noexcept {
    {
        std::lock_guard lk(_impl->send_lock);
        if (_impl->closed.load()) return;
        boost::system::error_code ignored;
        _impl->socket.send_to(asio::buffer(datagram), _impl->group, 0, ignored);
        _impl->closed.store(true);
    }
    close();
}

bool NearbySocket::receive(std::string& datagram, std::string& from, std::chrono::milliseconds timeout) {
    if (_impl->closed.load()) return false;
    pollfd p[2] = {{_impl->socket.native_handle(), POLLIN, 0}, {_impl->wake[0], POLLIN, 0}};
    int r;
    do r = ::poll(p, 2, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0 || _impl->closed.load() || !(p[0].revents & POLLIN)) return false;
    char buf[NEARBY_MAX_DATAGRAM + 1];
    udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t n = _impl->socket.receive_from(asio::buffer(buf), sender, 0, ec);
    if (ec) return false;
    datagram.assign(buf, n);
    from = sender.address().to_string();
    return true;
}

void NearbySocket::close() noexcept {
    _impl->closed.store(true);
    const char b = 1;
    [[maybe_unused]] const auto w = ::write(_impl->wake[1], &b, 1);
}

bool NearbySocket::closed() const noexcept { return _impl->closed.load(); }

std::string NearbySocket::multicast_interface() const {
    in_addr addr{};
    socklen_t len = sizeof addr;
    if (::getsockopt(_impl->socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &addr, &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &addr, text, sizeof text) ? std::string(text) : std::string();
}

int NearbySocket::multicast_ttl() const {
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    if (::getsockopt(_impl->socket.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len) != 0) return -1;
    return ttl;
}

}  // namespace net
