// Sockets inside TLS 1.3 with an external key, on real loopback connections: suites, wrong keys,
// files from any offset, time limits over buffered records, shutdown, key updates, closing, and a
// record altered on the way.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/wire.h"
#include "net/socket.h"
#include "platform/file_io.h"
#include "support/relay.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

using Key = std::array<unsigned char, 32>;

Key random_key() {
    Key k{};
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    return k;
}

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

struct Channel {
    net::Socket client;
    net::Socket server;
};

// Both ends of one connection after the TLS handshake; `client_key` defaults to the server's.
Channel tls_pair(const Key& key, const net::TlsSettings& client_settings = {},
                 const net::TlsSettings& server_settings = {}) {
    auto [client, server] = test::socket_pair();
    client.set_idle_timeout(5s);
    server.set_idle_timeout(5s);
    auto accepted = std::async(std::launch::async,
                               [&, &server = server] { server.start_tls(net::TlsRole::server, key, server_settings); });
    client.start_tls(net::TlsRole::client, key, client_settings);
    accepted.get();
    return {std::move(client), std::move(server)};
}

std::string read_exactly(net::Socket& s, std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const std::size_t got = s.recv_some(buf, std::min(sizeof buf, n - out.size()));
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

TEST(TlsSocket, BothSuitesCarryFramesAndBulkDataBothWays) {
    net::TlsSettings chacha;
    chacha.suites = "TLS_CHACHA20_POLY1305_SHA256";
    const struct {
        const char* what;
        net::TlsSettings client, server;
        const char* suite;
    } cases[] = {
        {"defaults", {}, {}, "TLS_AES_128_GCM_SHA256"},
        {"ChaCha20 both", chacha, chacha, "TLS_CHACHA20_POLY1305_SHA256"},
        {"sender prefers ChaCha20", chacha, {}, "TLS_CHACHA20_POLY1305_SHA256"},
    };
    for (const auto& c : cases) {
        Channel ch = tls_pair(random_key(), c.client, c.server);
        EXPECT_TRUE(ch.client.is_tls() && ch.server.is_tls()) << c.what;
        EXPECT_EQ(ch.client.tls_cipher(), c.suite) << c.what;
        EXPECT_EQ(ch.server.tls_cipher(), c.suite) << c.what;
        core::send_json(ch.client, core::json{{"type", "offer"}});
        EXPECT_EQ(core::recv_json(ch.server).value("type", ""), "offer") << c.what;
        const std::string bulk = random_bytes(3 * 1024 * 1024 + 7);
        std::thread writer([&] { ch.server.send_all(bulk.data(), bulk.size()); });
        EXPECT_EQ(read_exactly(ch.client, bulk.size()), bulk) << c.what;
        writer.join();
    }
    EXPECT_EQ(net::Socket().tls_cipher(), "");
}

TEST(TlsSocket, HandshakeFailsOnBothEndsWithoutTheSameUsableKey) {
    net::TlsSettings sha384;
    sha384.suites = "TLS_AES_256_GCM_SHA384";  // the key is bound to SHA-256: it cannot serve here
    const struct {
        const char* what;
        Key client_key;
        net::TlsSettings settings;
    } cases[] = {
        {"another key", random_key(), {}},
        {"a SHA-384 suite", Key{}, sha384},
    };
    for (const auto& c : cases) {
        auto [client, server] = test::socket_pair();
        client.set_idle_timeout(5s);
        server.set_idle_timeout(5s);
        auto accepted = std::async(std::launch::async, [&, &server = server] {
            try {
                server.start_tls(net::TlsRole::server, Key{}, c.settings);
                return std::string("no error");
            } catch (const net::TlsError& e) {
                return std::string(e.what());
            }
        });
        std::string client_error = "no error";
        try {
            client.start_tls(net::TlsRole::client, c.client_key, c.settings);
        } catch (const net::TlsError& e) {
            client_error = e.what();
        }
        if (client_error.rfind("Secure handshake failed", 0) != 0) client.close();  // let the server's wait end
        EXPECT_EQ(client_error.rfind("Secure handshake failed", 0), 0u) << c.what << ": " << client_error;
        const std::string server_error = accepted.get();
        EXPECT_EQ(server_error.rfind("Secure handshake failed", 0), 0u) << c.what << ": " << server_error;
    }
}

TEST(TlsSocket, SendFileFromAnyOffsetArrivesIntact) {
    test::TempDir dir;
    const std::string content = random_bytes(1024 * 1024 + 4097);
    const auto path = dir.path() / "source.bin";
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const platform::InFile in(path);
    const platform::SafeDir out_dir = platform::SafeDir::open(dir.path());
    Channel ch = tls_pair(random_key());
    for (std::size_t offset : {std::size_t(0), std::size_t(300001), content.size()}) {
        const std::size_t want = content.size() - offset;
        // Asking beyond the end sends what there is.
        auto sent = std::async(std::launch::async, [&] { return ch.client.send_file(in.fd(), offset, want + 100); });
        const std::string out_name = "out" + std::to_string(offset);
        const auto out_path = dir.path() / out_name;
        {
            platform::OutFile out(out_dir, out_name, false);
            std::vector<char> scratch(65536);
            std::size_t got = 0;
            while (got < want) got += ch.server.recv_to_file(out.fd(), want - got, scratch.data(), scratch.size());
            out.close();
        }
        EXPECT_EQ(sent.get(), want) << offset;
        std::ifstream back(out_path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(written == content.substr(offset)) << offset;
    }
}

TEST(TlsSocket, BufferedRecordIsReadAtOnceAndTheIdleTimeOutStillHolds) {
    Channel ch = tls_pair(random_key());
    const std::string record = random_bytes(1000);
    ch.client.send_all(record.data(), record.size());  // one record
    ch.server.set_idle_timeout(300ms);
    char buf[1000];
    ASSERT_EQ(ch.server.recv_some(buf, 10), 10u);
    // The other 990 bytes are decrypted and waiting inside TLS, none on the socket: no wait for them.
    ASSERT_EQ(ch.server.recv_some(buf + 10, 990), 990u);
    EXPECT_EQ(std::string(buf, 1000), record);
    EXPECT_THROW(ch.server.recv_some(buf, 1), net::IdleTimeout);
}

TEST(TlsSocket, OneReadTakesEveryRecordAlreadyThereAndLeavesTheRestForTheNext) {
    Channel ch = tls_pair(random_key());
    const std::string data = random_bytes(4 * 16384 + 100);  // five records
    ch.client.send_all(data.data(), data.size());
    ch.client.close();
    // Once the close has arrived every record is here: a read fills the whole buffer, not one record.
    ASSERT_TRUE(test::wait_for([&] { return ch.server.peer_closed(); }, 5s));
    std::string buf(65536, '\0');
    ASSERT_EQ(ch.server.recv_some(buf.data(), buf.size()), buf.size());
    EXPECT_TRUE(buf == data.substr(0, buf.size()));
    EXPECT_EQ(read_exactly(ch.server, 1000), data.substr(buf.size()));
}

TEST(TlsSocket, ShutdownFromAnotherThreadWakesABlockedRead) {
    Channel ch = tls_pair(random_key());
    ch.server.set_idle_timeout(0ms);
    auto blocked = std::async(std::launch::async, [&] {
        char c;
        try {
            return ch.server.recv_some(&c, 1) == 0;
        } catch (const std::exception&) {
            return true;
        }
    });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // really blocked
    ch.server.shutdown();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
}

// A writer whose peer stopped reading: a write waiting for room ends once the peer has said why
// (the reason can still be read) or given the connection up, and in any case after the idle time.
TEST(TlsSocket, AWriteBlockedOnAPeerThatStoppedReadingEnds) {
    enum class Peer { says_why, gives_up_and_drains, stays_silent };
    for (const Peer peer : {Peer::says_why, Peer::gives_up_and_drains, Peer::stays_silent}) {
        SCOPED_TRACE(static_cast<int>(peer));
        Channel ch = tls_pair(random_key());
        ch.client.set_idle_timeout(peer == Peer::stays_silent ? 1s : 0ms);
        const std::string chunk = random_bytes(1 << 20);
        auto writer = std::async(std::launch::async, [&]() -> std::string {
            try {
                for (int i = 0; i < 512; ++i) ch.client.send_all(chunk.data(), chunk.size());
                return "never blocked";
            } catch (const net::IdleTimeout&) {
                return "idle";
            } catch (const std::system_error& e) {
                return e.code() == std::errc::connection_reset || e.code() == std::errc::broken_pipe ? "reset"
                                                                                                     : e.what();
            }
        });
        ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout) << writer.get();  // the window is full
        if (peer == Peer::says_why) {
            core::send_json(ch.server, core::json{{"type", "done"}, {"ok", false}, {"reason", "Disk full"}});
        } else if (peer == Peer::gives_up_and_drains) {
            // What a stopping receiver does: give up, read what is still queued, close.
            ch.server.shutdown();
            char buf[65536];
            try {
                while (ch.server.recv_some(buf, sizeof buf) > 0) {}
            } catch (const std::exception&) {
            }
            ch.server.close();
        }
        const bool ended = writer.wait_for(10s) == std::future_status::ready;
        if (!ended) ch.client.shutdown();  // lets the test end
        EXPECT_TRUE(ended) << "the writer still waits";
        EXPECT_EQ(writer.get(), peer == Peer::stays_silent ? "idle" : "reset");
        if (peer == Peer::says_why) {
            EXPECT_EQ(core::failure_reason(ch.client, 2s), "Disk full");
        }
    }
}

TEST(TlsSocket, KeysAreUpdatedEachTimeTheSentBytesPassTheThreshold) {
    net::TlsSettings often;
    often.key_update_bytes = 1024 * 1024;
    Channel ch = tls_pair(random_key(), often, often);
    const std::string data = random_bytes(5 * 1024 * 1024 + 100);
    std::thread writer([&] {
        for (std::size_t at = 0; at < data.size(); at += 65536)
            ch.client.send_all(data.data() + at, std::min<std::size_t>(65536, data.size() - at));
    });
    EXPECT_TRUE(read_exactly(ch.server, data.size()) == data);
    writer.join();
    EXPECT_EQ(ch.client.tls_key_updates(), 5u);
    EXPECT_EQ(ch.server.tls_key_updates(), 0u);
    // Both directions still work under the new keys.
    core::send_json(ch.server, core::json{{"type", "done"}});
    EXPECT_EQ(core::recv_json(ch.client).value("type", ""), "done");
}

TEST(TlsSocket, PeerClosedSeesThroughTheChannel) {
    Channel ch = tls_pair(random_key());
    EXPECT_FALSE(ch.server.peer_closed());
    ch.client.send_all("tail", 4);
    EXPECT_FALSE(ch.server.peer_closed());  // bytes waiting are not a close
    ch.client.close();
    EXPECT_TRUE(test::wait_for([&] { return ch.server.peer_closed(); }, 5s));
    EXPECT_EQ(read_exactly(ch.server, 100), "tail");  // what came before the close, then the end
}

TEST(TlsSocket, AlteredRecordFailsTheReadAndDeliversNothingOfIt) {
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4);
    const Key key = random_key();
    // How many bytes the client sends before its first data record (the same in every run).
    auto handshake_bytes = [&](std::optional<test::Relay::Flip> flip, std::string* received) {
        test::Relay relay(listener.port(), flip, 0);
        net::Socket server;
        auto accepted = std::async(std::launch::async, [&] {
            server = listener.accept();
            server.set_idle_timeout(5s);
            server.start_tls(net::TlsRole::server, key);
        });
        net::Socket client = net::Socket::connect("127.0.0.1", relay.port(), 5s);
        client.set_idle_timeout(5s);
        client.start_tls(net::TlsRole::client, key);
        accepted.get();
        const std::size_t before = relay.bytes(test::Relay::to_receiver).size();
        const std::string message = "a marker the receiver must not see in part";
        client.send_all(message.data(), message.size());
        char buf[256];
        std::size_t n = 0;
        try {
            n = server.recv_some(buf, sizeof buf);
            *received = std::string(buf, n);
        } catch (const net::TlsError& e) {
            *received = e.what();
        }
        return before;
    };
    std::string received;
    const std::size_t before = handshake_bytes(std::nullopt, &received);
    ASSERT_EQ(received, "a marker the receiver must not see in part");
    handshake_bytes(test::Relay::Flip{test::Relay::to_receiver, -1, before + 20}, &received);
    EXPECT_EQ(received.rfind("Secure connection failed", 0), 0u) << received;
}

// A receiver's Cancel in the middle of a stream: its reader, waiting for more, wakes and finds the
// end, and the sender, still writing, hears the receiver's reason instead of a reset. (Windows resets
// a connection whose reading was shut down as soon as more bytes arrive, and the reset drops the
// reason on its way out.)
TEST(TlsSocket, AReceiverThatStopsReadingStillTellsTheSenderWhy) {
    for (const bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "encrypted" : "plain");
        Channel ch = secure ? tls_pair(random_key()) : [] {
            auto [client, server] = test::socket_pair();
            return Channel{std::move(client), std::move(server)};
        }();
        ch.client.set_idle_timeout(10s);
        ch.server.set_idle_timeout(10s);  // the reader waits in a poll, as a receiver does
        const std::string chunk = random_bytes(1 << 20);
        auto writer = std::async(std::launch::async, [&]() -> std::string {
            const auto until = std::chrono::steady_clock::now() + 30s;
            try {
                while (std::chrono::steady_clock::now() < until) ch.client.send_all(chunk.data(), chunk.size());
                return "never stopped";
            } catch (const std::system_error&) {
                return core::failure_reason(ch.client, 5s);
            }
        });
        std::atomic<std::size_t> got{0};
        auto reader = std::async(std::launch::async, [&] {
            char buf[65536];
            try {
                for (std::size_t n; (n = ch.server.recv_some(buf, sizeof buf)) > 0;) got += n;
            } catch (const std::exception&) {
                // a woken read may also end as an error
            }
        });
        ASSERT_TRUE(test::wait_for([&] { return got > (4u << 20); }, 10s));
        ch.server.shutdown_receive();
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the reader was not woken";
        core::send_failure(ch.server, core::CANCELLED_BY_RECEIVER);
        ch.server.close();
        ASSERT_EQ(writer.wait_for(40s), std::future_status::ready);
        EXPECT_EQ(writer.get(), core::CANCELLED_BY_RECEIVER);
    }
}

}  // namespace

