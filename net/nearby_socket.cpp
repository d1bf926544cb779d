/*
 * Wraps one IPv4 UDP socket joined to the nearby multicast group, used with blocking calls only,
 * so one thread can wait in receive while others send or close it. A single `closed` flag ties the
 * methods together: send and send_last check it under `send_lock`, and close sets it and fires the
 * waker, so a waiting receive returns false at once. The descriptor is closed only by the
 * destructor.
 */
#include "net/nearby_socket.h"

#include <atomic>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <mutex>

#include "platform/socket.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace net {

std::string nearby_interface() {
    const char* v = std::getenv("VANTELO_NEARBY_IFACE");
    // An unset variable gives "", which the constructor reads as "any interface".
    return v ? std::string(v) : std::string();
}

struct NearbySocket::Impl {
    asio::io_context io;  // never run: every call below is synchronous
    udp::socket socket{io};
    udp::endpoint group{asio::ip::make_address_v4(NEARBY_GROUP), NEARBY_PORT};
    std::atomic<bool> closed{false};
    std::mutex send_lock;  // a send never overtakes the last datagram of send_last
    platform::Waker waker;  // close() ends a wait in receive at once
};

NearbySocket::NearbySocket() : _impl(std::make_unique<Impl>()) {
    auto& s = _impl->socket;
    const std::string iface = nearby_interface();
    // Text that is not a dotted IPv4 address makes make_address_v4 throw, so construction fails.
    const auto iface_addr = iface.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(iface);
    s.open(udp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    s.bind(udp::endpoint(asio::ip::address_v4::any(), NEARBY_PORT));
    s.set_option(asio::ip::multicast::join_group(_impl->group.address().to_v4(), iface_addr));
    // Without an explicit address the system's routing picks the outgoing interface.
    if (!iface.empty()) s.set_option(asio::ip::multicast::outbound_interface(iface_addr));
    s.set_option(asio::ip::multicast::enable_loopback(true));
    s.set_option(asio::ip::multicast::hops(1));
}

NearbySocket::~NearbySocket() {
    boost::system::error_code ignored;
    _impl->socket.close(ignored);
}

void NearbySocket::send(const std::string& datagram) noexcept {
    std::lock_guard lk(_impl->send_lock);
    // Checked under the lock, so once send_last has set the flag, no later send can reach the
    // network.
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
        // The flag is set before the lock is released, so a send waiting on the lock sees it and
        // drops its datagram.
        _impl->closed.store(true);
    }
    close();
}

bool NearbySocket::receive(std::string& datagram, std::string& from, std::chrono::milliseconds timeout) {
    if (_impl->closed.load()) return false;
    // The waker also returns on close(), which is not a datagram, hence the second check.
    if (!_impl->waker.wait_readable(_impl->socket.native_handle(), timeout) || _impl->closed.load()) return false;
    // The extra byte lets a datagram that is too long and cut short show up as more than
    // NEARBY_MAX_DATAGRAM bytes.
    char buf[NEARBY_MAX_DATAGRAM + 1];
    udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t n = _impl->socket.receive_from(asio::buffer(buf), sender, 0, ec);
    // Any receive error returns false, as a time-out does.
    if (ec) return false;
    datagram.assign(buf, n);
    from = sender.address().to_string();
    return true;
}

void NearbySocket::close() noexcept {
    // Only flags and wakes; the socket stays open until the destructor, so a receive running on
    // another thread keeps a valid descriptor.
    _impl->closed.store(true);
    _impl->waker.wake();
}

bool NearbySocket::closed() const noexcept { return _impl->closed.load(); }

std::string NearbySocket::multicast_interface() const {
    return platform::multicast_interface(_impl->socket.native_handle());
}

int NearbySocket::multicast_ttl() const { return platform::multicast_ttl(_impl->socket.native_handle()); }

}  // namespace net
