// The limits every receiver of this product holds a connection to, whichever window runs it: how
// long a new connection may take to make its offer, how long any wait for the peer may last, how much
// of a peer's text a log line quotes, and how many bytes of offers whose PIN is not yet checked all
// connections together may hold.
#pragma once

#include <chrono>
#include <cstddef>

namespace core {

// Longest wait for a new connection's whole offer.
inline constexpr auto OFFER_DEADLINE = std::chrono::seconds(60);
// Idle time-out of a connection waiting for its peer.
inline constexpr auto IDLE_TIMEOUT = std::chrono::minutes(5);
// Network text quoted in a log line is cut to this many characters.
inline constexpr std::size_t LOG_QUOTE_LIMIT = 300;
// Bytes of offers not yet past the PIN test, all connections together. Twice the largest message
// (MAX_MESSAGE, 64 MiB): one sender with the largest offer allowed (a folder of a hundred thousand
// files) then leaves room for another, so a single big offer in flight does not make every other
// sender "Busy", while what unproven peers can make the receiver hold stays bounded.
inline constexpr std::size_t OFFER_BUDGET = 128u << 20;

}  // namespace core
