#include "core/wire.h"

#include <cstdint>

#include "core/constants.h"
#include "core/json_file.h"
#include "net/socket.h"

namespace core {

void send_json(net::Socket& sock, const json& obj) {
    const std::string payload = dump_ascii(obj);
    const auto n = static_cast<std::uint32_t>(payload.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    sock.send_all(prefix, sizeof prefix, payload.data(), payload.size());
}

std::string recv_exact(net::Socket& sock, std::size_t n) {
    std::string out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        std::size_t r = sock.recv_some(out.data() + got, std::min(CHUNK, n - got));
        if (r == 0) throw ConnectionError("Baglanti kesildi");
        got += r;
    }
    return out;
}

namespace {

std::string recv_frame(net::Socket& sock) {
    const std::string prefix = recv_exact(sock, 4);
    const auto* b = reinterpret_cast<const unsigned char*>(prefix.data());
    const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    if (n > MAX_MESSAGE) throw ConnectionError("Message too large");
    return recv_exact(sock, n);
}

}  // namespace

// nlohmann rejects invalid UTF-8 inside strings and empty or malformed text, which is what we want.
json recv_json(net::Socket& sock) { return json::parse(recv_frame(sock)); }

nlohmann::json recv_json_unordered(net::Socket& sock) { return nlohmann::json::parse(recv_frame(sock)); }

}  // namespace core
