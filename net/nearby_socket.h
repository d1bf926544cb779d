// The UDP multicast socket that nearby receivers announce on and senders listen on (IPv4). Every
// copy of Vantelo on a machine binds the same port with address reuse, so all of them hear the group.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace net {

inline constexpr const char* NEARBY_GROUP = "239.255.42.99";  // organisation-local scope
inline constexpr int NEARBY_PORT = 51889;
inline constexpr std::size_t NEARBY_MAX_DATAGRAM = 1024;

// The interface datagrams go out on and are heard on: the IPv4 address in VANTELO_NEARBY_IFACE
// (127.0.0.1 keeps everything on this machine, which every test sets), or "" for the system's
// choice.
std::string nearby_interface();

class NearbySocket {
public:
    // Bound to the group's port, member of the group on nearby_interface(), sending there with a
    // time-to-live of 1 (never past the local network) and hearing its own datagrams.
    NearbySocket();
    ~NearbySocket();
    NearbySocket(const NearbySocket&) = delete;
    NearbySocket& operator=(const NearbySocket&) = delete;

    // To the group, unless closed; failures (no network at the moment) are ignored, the next period
    // tries again.
    void send(const std::string& datagram) noexcept;
    // One datagram of at most NEARBY_MAX_DATAGRAM bytes (longer ones arrive cut and are then
    // refused by the reader), with its sender's address; false when `timeout` passed or closed.
    bool receive(std::string& datagram, std::string& from, std::chrono::milliseconds timeout);
    // From another thread: ends a waiting receive; later sends go nowhere.
    void close() noexcept;
    // Whether close() was called: a receive that returned false may also have just timed out.
    bool closed() const noexcept;
    // Sends `datagram`, then closes: whatever another thread sends from then on is dropped, so a
    // goodbye is always the last word heard from this socket.
    void send_last(const std::string& datagram) noexcept;

    // What the system was told, for the test that nothing leaves past the chosen interface.
    std::string multicast_interface() const;
    int multicast_ttl() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace net
