// Framing of the peer transfer protocol: a 4-byte big-endian length, then UTF-8 JSON.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace net {
class Socket;
}

namespace core {

// Messages larger than this fail the connection before anything is allocated for them.
inline constexpr std::size_t MAX_MESSAGE = 64u * 1024 * 1024;

// A failure of the peer connection whose text is shown to the user as it stands.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prefix and payload go to the socket in one send.
void send_json(net::Socket& sock, const json& obj);

// Exactly n bytes; "Baglanti kesildi" when the peer closes first.
std::string recv_exact(net::Socket& sock, std::size_t n);

// One framed message, decoded as strict UTF-8 JSON.
json recv_json(net::Socket& sock);

// The same, into objects keyed by a search tree instead of insertion order: a message with tens of
// thousands of members (the held-bytes answer to a large folder) then reads in n log n, not n squared.
nlohmann::json recv_json_unordered(net::Socket& sock);

}  // namespace core
