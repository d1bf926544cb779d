/*
 * Sends and receives peer messages as frames: a 4-byte big-endian length, then the payload.
 * Senders build the prefix with length_prefix and pass prefix and payload to the socket together.
 * Receivers read the prefix, check it against a limit before reading anything else, then grow the
 * payload only as bytes arrive, optionally charging a shared budget. A failed transfer ends with a
 * "done" message whose `ok` is false: send_failure writes it and failure_reason reads its reason
 * back.
 */
#include "core/wire.h"

#include <algorithm>
#include <cstdint>

#include "core/byte_budget.h"
#include "core/constants.h"
#include "core/json_file.h"
#include "net/socket.h"

namespace core {

std::string offer_too_large(std::size_t entries, std::size_t bytes) {
    constexpr std::size_t MIB = 1024 * 1024;
    // The entry count is checked first, so an offer over both limits gets the message about its
    // files.
    if (entries > MAX_ENTRIES)
        return "Too many files to send at once: " + std::to_string(entries) + " (at most " + std::to_string(MAX_ENTRIES) +
               "); send the folder's subfolders one by one";
    if (bytes > MAX_MESSAGE)  // rounded up, so it never reads "64 MiB, at most 64 MiB"
        return "The folder's list of files is too long to send at once (" + std::to_string((bytes + MIB - 1) / MIB) +
               " MiB, at most " + std::to_string(MAX_MESSAGE / MIB) + " MiB); send its subfolders one by one";
    // Empty means the offer fits both limits.
    return {};
}

void send_json(net::Socket& sock, const json& obj) { send_frame(sock, dump_ascii(obj)); }

void send_failure(net::Socket& sock, const std::string& reason) noexcept {
    try {
        send_json(sock, json{{"type", "done"}, {"ok", false}, {"reason", reason}});
        sock.finish_sending(std::chrono::seconds(2));
    } catch (const std::exception&) {
        // The sender is gone: nobody is left to tell.
    }
}

std::string failure_reason(const json& closing) {
    // Only an object with type "done" and `ok` exactly false counts; a closing message with `ok`
    // true gives empty.
    if (!closing.is_object() || closing.value("type", json()) != "done" || closing.value("ok", json()) != false)
        return {};
    const auto reason = closing.find("reason");
    // A missing or non-string reason also gives empty, the same as "no failure".
    return reason != closing.end() && reason->is_string() ? reason->get<std::string>() : std::string();
}

std::string failure_reason(net::Socket& sock, std::chrono::milliseconds wait) noexcept {
    try {
        // The wait bounds the read of the closing message, which uses the small-message limits. A
        // time-out, a close, bad JSON or an oversized frame all end up as empty.
        sock.set_idle_timeout(wait);
        return failure_reason(recv_json(sock));
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

std::string length_prefix(std::size_t size) {
    // Four bytes hold at most 0xFFFFFFFF, so a larger payload cannot be framed at all.
    if (size > 0xFFFFFFFFu) throw std::length_error("message too large for its length field");
    const auto n = static_cast<std::uint32_t>(size);
    std::string prefix;
    // The most significant byte goes first: 300 (0x12C) becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>((n >> shift) & 0xFF));
    return prefix;
}

}  // namespace

void send_frame(net::Socket& sock, std::string_view payload) {
    const std::string prefix = length_prefix(payload.size());
    sock.send_all(prefix.data(), prefix.size(), payload.data(), payload.size());  // the payload is not copied
}

std::string frame_of(std::string_view payload) {
    std::string frame = length_prefix(payload.size());
    frame.append(payload);
    return frame;
}

namespace {

// Appends exactly n bytes to `out`, growing it only as they arrive, so an announced length costs
// nothing until the bytes are really sent.
void recv_append(net::Socket& sock, std::string& out, std::size_t n, BudgetShare* share) {
    char piece[CHUNK];
    while (n > 0) {
        // Each piece is at most CHUNK bytes, so the stack buffer always holds it.
        const std::size_t r = sock.recv_some(piece, std::min(CHUNK, n));
        if (r == 0) throw ConnectionError("Baglanti kesildi");
        // The budget is charged before the bytes are kept, so a refused share never grows `out`.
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
    // An announced size over the limit fails here, before any payload memory is used.
    if (n > max_bytes) throw MessageTooLarge();
    std::string out;
    recv_append(sock, out, n, share);
    return out;
}

// nlohmann rejects invalid UTF-8 inside strings and empty or malformed text, which is what we want.
json recv_json(net::Socket& sock, std::size_t max_bytes, const JsonLimits& limits) {
    // No share is passed, so the payload of a JSON message never draws on a budget.
    return parse_bounded(recv_frame(sock, max_bytes), limits);
}


}  // namespace core
