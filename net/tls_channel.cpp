#include "net/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_io.h"
#include "platform/socket.h"

namespace net {

namespace {

// Both ends name the one key they hold; anything else finds no key and fails the handshake.
constexpr std::string_view PSK_IDENTITY = "vantelo-cpace-v1";
// The key's hash is SHA-256: a session carrying it needs a SHA-256 suite, and this is the first.
constexpr unsigned char AES_128_GCM_SHA256[2] = {0x13, 0x01};
constexpr std::size_t CHUNK = 65536;
// System calls per byte, not the cipher, were half the cost of a bulk transfer: records are written
// to the socket several at a time (a chunk's worth per write) and read several at a time.
constexpr long WRITE_BUFFER = 128 * 1024;
constexpr std::size_t READ_BUFFER = 128 * 1024;
constexpr std::string_view HANDSHAKE_FAILED = "Secure handshake failed: ";
constexpr std::string_view CONNECTION_FAILED = "Secure connection failed: ";

// One context per role for the whole process: the first costs milliseconds, later ones nothing.
SSL_CTX* make_context(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) throw TlsError(std::string(HANDSHAKE_FAILED) + "no TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No tickets (a later connection runs its own PIN exchange); kernel TLS where the system has it.
    // An end of stream without close_notify is an ordinary close, not a fatal error: the protocol
    // inside has its own end marker, and a receiver whose reading was cut (a cancel wakes it that
    // way) must still be able to send its reason.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, READ_BUFFER);
    return ctx;
}

SSL_CTX* context(TlsRole role) {
    // Never freed: connections of detached threads may outlive static destruction.
    static SSL_CTX* const client = make_context(TLS_client_method());
    static SSL_CTX* const server = make_context(TLS_server_method());
    return role == TlsRole::client ? client : server;
}

const std::vector<unsigned char>& key_of(SSL* ssl) {
    return *static_cast<const std::vector<unsigned char>*>(SSL_get_app_data(ssl));
}

SSL_SESSION* key_session(SSL* ssl) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, AES_128_GCM_SHA256);
    SSL_SESSION* s = SSL_SESSION_new();
    const auto& key = key_of(ssl);
    if (!s || !cipher || SSL_SESSION_set1_master_key(s, key.data(), key.size()) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(s);
        return nullptr;
    }
    return s;
}

int use_session(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* idlen, SSL_SESSION** sess) {
    SSL_SESSION* s = key_session(ssl);
    if (!s) return 0;
    if (md && SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s)) != md) {
        // Asked again for a suite of another hash: the key cannot serve it.
        SSL_SESSION_free(s);
        *sess = nullptr;
        *id = nullptr;
        *idlen = 0;
        return 1;
    }
    *sess = s;
    *id = reinterpret_cast<const unsigned char*>(PSK_IDENTITY.data());
    *idlen = PSK_IDENTITY.size();
    return 1;
}

int find_session(SSL* ssl, const unsigned char* id, std::size_t idlen, SSL_SESSION** sess) {
    if (std::string_view(reinterpret_cast<const char*>(id), idlen) != PSK_IDENTITY) {
        *sess = nullptr;  // an unknown name: no key, and without one the handshake fails
        return 1;
    }
    *sess = key_session(ssl);
    return *sess ? 1 : 0;
}

std::string error_text(int system_errno) {
    const unsigned long e = ERR_peek_last_error();
    if (e) {
        const char* reason = ERR_reason_error_string(e);
        return reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    }
    if (system_errno) return platform::socket_error_code(system_errno).message();
    return "the connection was closed";
}

}  // namespace

TlsChannel::TlsChannel(platform::NativeSocket fd, TlsRole role, std::span<const unsigned char> psk,
                       const TlsSettings& settings, Wait wait)
    : psk_{std::vector<unsigned char>(psk.begin(), psk.end())},
      ssl_(SSL_new(context(role))),
      wait_(std::move(wait)),
      key_update_bytes_(settings.key_update_bytes) {
    if (!ssl_ || SSL_set_app_data(ssl_.get(), &psk_.bytes) != 1 || SSL_set_ciphersuites(ssl_.get(), settings.suites.c_str()) != 1 ||
        SSL_set_fd(ssl_.get(), static_cast<int>(fd)) != 1)
        throw TlsError(std::string(HANDSHAKE_FAILED) + error_text(0));
    if (role == TlsRole::client) {
        SSL_set_psk_use_session_callback(ssl_.get(), use_session);
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_psk_find_session_callback(ssl_.get(), find_session);
        SSL_set_accept_state(ssl_.get());
    }
    try {
        drive([&] { return SSL_do_handshake(ssl_.get()); }, false, HANDSHAKE_FAILED);
    } catch (const std::system_error& e) {
        throw TlsError(std::string(HANDSHAKE_FAILED) + e.what());
    }
    // A handshake without the key (certificates, or none at all) must never pass as PIN-proved.
    if (SSL_version(ssl_.get()) != TLS1_3_VERSION || SSL_session_reused(ssl_.get()) != 1)
        throw TlsError(std::string(HANDSHAKE_FAILED) + "the shared key was not used");
    buffer_writes();
}

void TlsChannel::buffer_writes() {
    BIO* sock = SSL_get_wbio(ssl_.get());
    if (BIO_get_ktls_send(sock)) return;  // the kernel takes whole writes and makes its own records
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (!buffered) return;  // unbuffered still works, one system call per record
    if (BIO_set_write_buffer_size(buffered, WRITE_BUFFER) != 1 || BIO_up_ref(sock) != 1) {
        BIO_free(buffered);
        return;
    }
    // The chain holds the second reference to the socket's BIO; the first stays the read side's.
    SSL_set0_wbio(ssl_.get(), BIO_push(buffered, sock));
}

void TlsChannel::flush() {
    BIO* out = SSL_get_wbio(ssl_.get());
    for (;;) {
        ERR_clear_error();
        platform::clear_socket_error();
        if (BIO_flush(out) == 1) return;
        const int saved_errno = platform::socket_error();
        if (!BIO_should_retry(out)) {
            failed_ = true;
            // A broken stream keeps its error code, as on a plain socket: the caller then looks for
            // the reason the receiver sent before closing.
            if (saved_errno) throw std::system_error(platform::socket_error_code(saved_errno));
            throw TlsError(std::string(CONNECTION_FAILED) + error_text(saved_errno));
        }
        wait_(true);
    }
}

TlsChannel::~TlsChannel() = default;

TlsChannel::Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void TlsChannel::SslFree::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }

int TlsChannel::drive(const std::function<int()>& op, bool reading, std::string_view failure) {
    for (;;) {
        ERR_clear_error();
        platform::clear_socket_error();
        const int r = op();
        const int saved_errno = platform::socket_error();
        if (r == 1) return 1;
        switch (SSL_get_error(ssl_.get(), r)) {
            case SSL_ERROR_WANT_READ:
                wait_(false);
                continue;
            case SSL_ERROR_WANT_WRITE:
                wait_(true);
                continue;
            case SSL_ERROR_ZERO_RETURN:  // close_notify
                if (reading) return 0;
                break;
            case SSL_ERROR_SYSCALL:
                failed_ = true;
                if (reading && saved_errno == 0 && ERR_peek_error() == 0) return 0;  // closed without close_notify
                if (saved_errno) throw std::system_error(platform::socket_error_code(saved_errno));
                break;
            default:
                failed_ = true;
                // A close without close_notify ends the data as a plain close does: the protocol
                // inside has its own end marker, so no truncation passes unnoticed.
                if (reading && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
                break;
        }
        throw TlsError(std::string(failure) + error_text(saved_errno));
    }
}

void TlsChannel::take_arrived() noexcept {
    if (failed_) return;
    // A peek reads ahead as far as its buffer allows and consumes nothing; what it cannot do now
    // (nothing whole has arrived, a close) is left for the next read to meet and report.
    char c;
    std::size_t n = 0;
    ERR_clear_error();
    SSL_peek_ex(ssl_.get(), &c, 1, &n);
    ERR_clear_error();
}

std::size_t TlsChannel::read(void* buf, std::size_t max) {
    std::size_t n = 0;
    if (drive([&] { return SSL_read_ex(ssl_.get(), buf, max, &n); }, true, CONNECTION_FAILED) == 0) return 0;
    // Records already read ahead fill the rest without waiting, so the caller writes larger pieces.
    // A failure here is left for the next read to report.
    auto* out = static_cast<char*>(buf);
    while (n < max && SSL_has_pending(ssl_.get())) {
        std::size_t more = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_.get(), out + n, max - n, &more) != 1) break;
        n += more;
    }
    ERR_clear_error();
    return n;
}

void TlsChannel::write(const void* data, std::size_t n) {
    put(data, n);
    flush();
}

void TlsChannel::put(const void* data, std::size_t n) {
    if (n == 0) return;
    std::size_t written = 0;
    drive([&] { return SSL_write_ex(ssl_.get(), data, n, &written); }, false, CONNECTION_FAILED);
    count_sent(n);
}

void TlsChannel::count_sent(std::size_t n) {
    sent_since_update_ += n;
    if (sent_since_update_ < key_update_bytes_) return;
    sent_since_update_ = 0;
    ERR_clear_error();
    if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
        ERR_clear_error();  // not offered here (e.g. by kernel TLS): the limit is far off, carry on
        return;
    }
    drive([&] { return SSL_do_handshake(ssl_.get()); }, false, CONNECTION_FAILED);  // sends the update now
    flush();
    ++key_updates_;
}

std::size_t TlsChannel::send_file(platform::NativeFile fd, std::int64_t offset, std::size_t n) {
    std::size_t sent = 0;
#ifdef __linux__
    if (BIO_get_ktls_send(SSL_get_wbio(ssl_.get()))) {
        // The kernel encrypts: file pages go out without a copy through user space.
        while (sent < n) {
            ERR_clear_error();
            const ossl_ssize_t r = SSL_sendfile(ssl_.get(), fd, static_cast<off_t>(offset + sent), n - sent, 0);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                count_sent(static_cast<std::size_t>(r));
                continue;
            }
            if (r == 0) return sent;  // the file ended early
            if (SSL_get_error(ssl_.get(), static_cast<int>(r)) == SSL_ERROR_WANT_WRITE) {
                wait_(true);
                continue;
            }
            failed_ = true;
            if (errno) throw std::system_error(errno, std::system_category());
            throw TlsError(std::string(CONNECTION_FAILED) + error_text(errno));
        }
        return sent;
    }
#endif
    if (file_buf_.empty()) file_buf_.resize(CHUNK);
    while (sent < n) {
        const std::size_t r = platform::read_at(fd, file_buf_.data(), std::min(file_buf_.size(), n - sent),
                                                offset + static_cast<std::int64_t>(sent));
        if (r == 0) break;
        put(file_buf_.data(), r);
        sent += r;
    }
    flush();
    return sent;
}

void TlsChannel::close_notify() noexcept {
    if (!failed_ && SSL_is_init_finished(ssl_.get()) && SSL_shutdown(ssl_.get()) >= 0)
        BIO_flush(SSL_get_wbio(ssl_.get()));  // one try: the peer may be gone already
    ERR_clear_error();
}

std::string TlsChannel::cipher() const {
    const char* name = SSL_get_cipher_name(ssl_.get());
    return name ? name : "";
}

}  // namespace net
