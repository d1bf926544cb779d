// The nearby receivers' datagrams, version 1: one JSON object of at most 1024 bytes each.
//   announce  {"vantelo":1,"kind":"announce","name":NAME,"port":PORT,"version":VERSION,"device":ID,"sec":1}
//             ("sec":1: the receiver encrypts; only a claim, which makes a sender stricter, never laxer)
//   goodbye   the same with "kind":"goodbye" (sent when listening stops)
//   query     {"vantelo":1,"kind":"query"} (receivers answer with an announce at once)
// A datagram that is larger, not such an object, of another version or kind, or whose fields are
// out of range is ignored. Names are cut to 64 characters and their control characters escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr int NEARBY_VERSION = 1;
inline constexpr std::size_t NEARBY_NAME_LIMIT = 64;

struct NearbyMessage {
    std::string kind;  // "announce", "goodbye" or "query"
    std::string name;
    int port = 0;
    std::string version;
    std::string device;
    bool sec = false;
};

std::string nearby_datagram(const NearbyMessage& m);
std::optional<NearbyMessage> parse_nearby(std::string_view datagram);

}  // namespace core
