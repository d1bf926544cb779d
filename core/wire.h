// Framing of the peer transfer protocol: a 4-byte big-endian length, then UTF-8 JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bounded_json.h"
#include "core/json.h"

namespace net {
class Socket;
}

namespace core {

class BudgetShare;

// Messages larger than this fail the connection; memory for a message grows only as its bytes arrive.
inline constexpr std::size_t MAX_MESSAGE = 64u * 1024 * 1024;
// File headers and the closing message are a few dozen bytes.
inline constexpr std::size_t MAX_SMALL_MESSAGE = 64u * 1024;
// Entries one offer may list (and members of the held-bytes answer to it).
inline constexpr std::size_t MAX_ENTRIES = 1'000'000;

// Offers: a list of entries, each a small object.
inline constexpr JsonLimits OFFER_LIMITS{32, 64, MAX_ENTRIES};
// The receiver's answer to an offer: its `have` object has one member per file.
inline constexpr JsonLimits RESPONSE_LIMITS{32, MAX_ENTRIES + 64, MAX_ENTRIES};
// File headers and the closing message.
inline constexpr JsonLimits SMALL_LIMITS{32, 64, 1024};

// Why an offer of `entries` files whose text is `bytes` long cannot be sent (a receiver would refuse
// it), in words for the user; empty when it can.
std::string offer_too_large(std::size_t entries, std::size_t bytes);

// A failure of the peer connection whose text is shown to the user as it stands.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A frame announced larger than its limit.
struct MessageTooLarge : ConnectionError {
    MessageTooLarge() : ConnectionError("Message too large") {}
};

// A message would take more of the shared budget than is left.
struct BudgetExceeded : ConnectionError {
    BudgetExceeded() : ConnectionError("Too many messages arriving at once") {}
};

// The reason a receiver gives when its user cancels a transfer under way.
inline constexpr const char* CANCELLED_BY_RECEIVER = "cancelled by the receiver";

// Ends an accepted transfer that cannot complete: the closing message with `ok` false and the
// reason, then the end of our sending, waited for until the sender's system has it (at most a couple
// of seconds), so the close that follows cannot reset the reason away. Never throws: the sender may
// be gone already.
void send_failure(net::Socket& sock, const std::string& reason) noexcept;

// The reason of a closing message with `ok` false (empty for any other message).
std::string failure_reason(const json& closing);

// A sender whose stream broke looks for the receiver's closing message behind it: its reason, when
// one arrives within `wait`; empty otherwise.
std::string failure_reason(net::Socket& sock, std::chrono::milliseconds wait) noexcept;

// Prefix and payload go to the socket in one send.
void send_json(net::Socket& sock, const json& obj);

// A message whose JSON text was written by the caller (large ones, written without a document).
void send_frame(net::Socket& sock, std::string_view payload);

// The length prefix and the payload, as one string (for a caller that sends more along with it).
std::string frame_of(std::string_view payload);

// Exactly n bytes; "Baglanti kesildi" when the peer closes first.
std::string recv_exact(net::Socket& sock, std::size_t n);

// One frame's payload, at most `max_bytes` ("Message too large" otherwise). With a share, every
// byte is taken from its budget as it arrives (BudgetExceeded when none is left).
std::string recv_frame(net::Socket& sock, std::size_t max_bytes = MAX_MESSAGE, BudgetShare* share = nullptr);

// One framed message, decoded as strict UTF-8 JSON within the limits (JsonTooComplex beyond them).
json recv_json(net::Socket& sock, std::size_t max_bytes = MAX_SMALL_MESSAGE, const JsonLimits& limits = SMALL_LIMITS);

}  // namespace core
