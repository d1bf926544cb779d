// TLS 1.3 over one connected socket, keyed by an external pre-shared key; used by net::Socket only
// (OpenSSL stays in the .cpp file).
//
// The descriptor is non-blocking from the start of the handshake: every wait goes through `wait`,
// which applies the socket's idle time-out and deadline to reads, so a peer that stops in the middle
// of a record cannot hold a thread past its time limits, and shutdown() of the descriptor from
// another thread still ends any wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"

struct ssl_st;

namespace net {

class TlsChannel {
public:
    // Waits until the descriptor is ready: for writing when `for_write`, else for reading within the
    // socket's time limits (throwing IdleTimeout past them).
    using Wait = std::function<void(bool for_write)>;

    // Runs the handshake; throws TlsError ("Secure handshake failed: …") when it fails, and lets
    // IdleTimeout through.
    TlsChannel(platform::NativeSocket fd, TlsRole role, std::span<const unsigned char> psk, const TlsSettings& settings, Wait wait);
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;
    ~TlsChannel();

    // Up to `max` bytes; 0 once the peer has closed.
    std::size_t read(void* buf, std::size_t max);
    void write(const void* data, std::size_t n);
    // `n` bytes of `fd` from `offset` (fewer only at the file's end).
    std::size_t send_file(platform::NativeFile fd, std::int64_t offset, std::size_t n);

    // Takes what has arrived on the socket into the channel's buffer, without waiting (whole records
    // are then read from there). For systems that see a peer's close only behind bytes read.
    void take_arrived() noexcept;

    // Tells the peer we are done (close_notify), without waiting; the connection may be gone already.
    void close_notify() noexcept;

    std::string cipher() const;
    std::uint64_t key_updates() const { return key_updates_; }

private:
    // Repeats `op` (an SSL call returning 1 on success) through the waits it asks for; returns 1, or
    // 0 when the peer closed and `op` was a read. Failures throw TlsError, their text after `failure`.
    int drive(const std::function<int()>& op, bool reading, std::string_view failure);
    // Encrypts into the write buffer; flush() hands what is buffered to the socket.
    void put(const void* data, std::size_t n);
    void flush();
    // Puts a buffer under the records written (not under kernel TLS, which makes its own records).
    void buffer_writes();
    void count_sent(std::size_t n);

    struct Key {  // wiped when freed
        std::vector<unsigned char> bytes;
        ~Key();
    };
    struct SslFree {
        void operator()(ssl_st* ssl) const noexcept;
    };
    Key psk_;
    std::unique_ptr<ssl_st, SslFree> ssl_;  // after the key it points to, so freed before it
    Wait wait_;
    std::vector<char> file_buf_;  // send_file's bytes on their way into records
    std::uint64_t key_update_bytes_;
    std::uint64_t sent_since_update_ = 0;
    std::uint64_t key_updates_ = 0;
    bool failed_ = false;  // no close_notify after a fatal error
};

}  // namespace net
