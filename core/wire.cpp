#include "core/wire.h"

#include <algorithm>
#include <cstdint>

#include "core/byte_budget.h"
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

namespace {

// Appends exactly n bytes to `out`, growing it only as they arrive, so an announced length costs
// nothing until the bytes are really sent.
void recv_append(net::Socket& sock, std::string& out, std::size_t n, BudgetShare* share) {
    char piece[CHUNK];
    while (n > 0) {
        const std::size_t r = sock.recv_some(piece, std::min(CHUNK, n));
        if (r == 0) throw ConnectionError("Baglanti kesildi");
        if (share && !share->take(r)) throw BudgetExceeded();
        out.append(piece, r);
        n -= r;
    }
}

}  // namespace

std::string recv_exact(net::Socket& sock, std::size_t n) {
    std::string out;
    recv_append(sock, out, n, nullptr);
    return out;
}

std::string recv_frame(net::Socket& sock, std::size_t max_bytes, BudgetShare* share) {
    const std::string prefix = recv_exact(sock, 4);
    const auto* b = reinterpret_cast<const unsigned char*>(prefix.data());
    const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    if (n > max_bytes) throw MessageTooLarge();
    std::string out;
    recv_append(sock, out, n, share);
    return out;
}

// nlohmann rejects invalid UTF-8 inside strings and empty or malformed text, which is what we want.
json recv_json(net::Socket& sock, std::size_t max_bytes, const JsonLimits& limits) {
    return parse_bounded(recv_frame(sock, max_bytes), limits);
}

nlohmann::json recv_json_unordered(net::Socket& sock, std::size_t max_bytes, const JsonLimits& limits) {
    return parse_bounded_unordered(recv_frame(sock, max_bytes), limits);
}

}  // namespace core
