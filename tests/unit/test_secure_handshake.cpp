// The secure hello exchange on real loopback connections: both roles, wrong PINs, plain and busy
// receivers, a man in the middle who alters any byte or replays a recording, malformed hellos, and
// what a recorded exchange gives an offline PIN search.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "core/json_file.h"
#include "core/pake.h"
#include "core/secure_handshake.h"
#include "core/wire.h"
#include "net/socket.h"
#include "support/relay.h"
#include "support/socket_pair.h"

namespace {

using namespace std::chrono_literals;
using core::HandshakeOutcome;
using core::json;

// One end's view of a run: the exchange's result, and whether a message then crossed inside TLS.
struct Side {
    // Starts as closed, so a receiver that cannot read its first frame reports closed with the
    // read error as its detail.
    HandshakeOutcome outcome = HandshakeOutcome::closed;
    std::string detail;
    bool channel = false;
};

// The pre-shared key that each end hands to start_tls once its exchange succeeds.
std::span<const unsigned char> key(const core::HandshakeResult& r) { return r.psk.bytes; }

// Both ends greet each other inside the channel; true when that worked.
bool greet(net::Socket& sock, net::TlsRole role, const core::HandshakeResult& r) {
    // Any exception from TLS setup, sending or receiving counts as no channel. A failed TLS start
    // or an unreadable greeting therefore shows up as channel false and does not abort the test.
    try {
        sock.start_tls(role, key(r));
        core::send_json(sock, json{{"type", "inside"}});
        return core::recv_json(sock).value("type", "") == "inside";
    } catch (const std::exception&) {
        return false;
    }
}

// The receiver as the application runs it: the first frame is read, then handed to the exchange.
Side receive_one(net::Listener& listener, const std::string& pin) {
    // The idle timeout bounds every read on this connection, so a peer that stops sending cannot
    // hang the async receiver task for ever.
    net::Socket conn = listener.accept();
    conn.set_idle_timeout(5s);
    Side side;
    std::string hello;
    try {
        // A failed read before any hello leaves the outcome closed and keeps the error text as the
        // detail.
        hello = core::recv_frame(conn, core::MAX_MESSAGE);
    } catch (const std::exception& e) {
        side.detail = e.what();
        return side;
    }
    const auto r = core::secure_handshake_receiver(conn, hello, pin);
    side.outcome = r.outcome;
    side.detail = r.detail;
    // The receiver tries TLS only after its exchange reports ok, and it takes the server role.
    if (r.ok()) side.channel = greet(conn, net::TlsRole::server, r);
    return side;
}

Side send_one(int port, const std::string& pin) {
    net::Socket sock = net::Socket::connect("127.0.0.1", port, 5s);
    sock.set_idle_timeout(5s);
    const auto r = core::secure_handshake_sender(sock, pin);
    // Only outcome and detail are set here; channel stays false unless greet succeeds.
    Side side{r.outcome, r.detail};
    if (r.ok()) side.channel = greet(sock, net::TlsRole::client, r);
    return side;
}

struct Exchange {
    Side sender, receiver;
    std::array<std::vector<std::string>, 2> frames;  // by Relay::Direction
    // Each direction's raw traffic; the tests search it for text that must never appear in clear.
    std::array<std::string, 2> bytes;
};

// A sender and a receiver through a relay that may alter one bit.
Exchange exchange(const std::string& sender_pin, const std::string& receiver_pin, std::optional<test::Relay::Flip> flip = {}) {
    // Port 0 lets the system pick a free port. The relay connects onward to it and the sender
    // dials the relay's own port, so every byte passes through the relay.
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4);
    Exchange out;
    {
        test::Relay relay(listener.port(), flip);
        // The receiver runs on its own thread because the two ends block on each other. get()
        // waits for it while the relay still exists.
        auto receiver = std::async(std::launch::async, [&] { return receive_one(listener, receiver_pin); });
        out.sender = send_one(relay.port(), sender_pin);
        out.receiver = receiver.get();
        // Frames and bytes are copied out inside the block, before the relay is destroyed at the
        // closing brace.
        for (auto d : {test::Relay::to_receiver, test::Relay::to_sender}) {
            out.frames[d] = relay.frames(d);
            out.bytes[d] = relay.bytes(d);
        }
    }
    return out;
}

TEST(SecureHandshake, SamePinGivesBothSidesOneKeyAndNothingOfThePinCrosses) {
    const Exchange r = exchange("48213", "48213");
    EXPECT_EQ(r.sender.outcome, HandshakeOutcome::ok) << r.sender.detail;
    EXPECT_EQ(r.receiver.outcome, HandshakeOutcome::ok) << r.receiver.detail;
    EXPECT_TRUE(r.sender.channel);
    EXPECT_TRUE(r.receiver.channel);
    // The PIN and the greeting text are searched for in both directions. The greeting's absence
    // shows that it crossed only inside TLS.
    for (const auto& bytes : r.bytes) {
        EXPECT_EQ(bytes.find("48213"), std::string::npos);
        EXPECT_EQ(bytes.find("inside"), std::string::npos);  // the greeting went encrypted
    }
    // Before TLS the sender sends exactly two frames. The first is the hello, of type secure, and
    // the second carries the proof that recording_of later reads.
    ASSERT_EQ(r.frames[test::Relay::to_receiver].size(), 2u);
    EXPECT_EQ(core::parse_bounded(r.frames[test::Relay::to_receiver][0], core::SMALL_LIMITS).value("type", ""),
              "secure");
}

TEST(SecureHandshake, WrongPinFailsBothSidesAndTheGuessNeverCrosses) {
    // Some pairs differ only by leading zeros, such as 012 against 0012 and 012 against 12. These
    // must still fail, so PINs are compared as digit strings, not as numbers.
    const struct {
        const char* sender;
        const char* receiver;
    } cases[] = {{"4821", "4822"}, {"012", "0012"}, {"012", "12"}, {"12", "012"}};
    for (const auto& c : cases) {
        const Exchange r = exchange(c.sender, c.receiver);
        EXPECT_EQ(r.receiver.outcome, HandshakeOutcome::wrong_pin) << c.sender << "/" << c.receiver;
        EXPECT_EQ(r.sender.outcome, HandshakeOutcome::wrong_pin) << c.sender << "/" << c.receiver;
        EXPECT_FALSE(r.sender.channel || r.receiver.channel);
    }
    // Shorter digit strings turn up in Base64 text by chance; four are long enough to look for.
    EXPECT_EQ(exchange("4821", "4822").bytes[test::Relay::to_receiver].find("4821"), std::string::npos);
}

TEST(SecureHandshake, SenderClassifiesEveryOtherAnswerToItsHello) {
    const struct {
        const char* what;
        std::optional<std::string> answer;  // none: the receiver closes
        HandshakeOutcome expected;
        const char* detail;
    } cases[] = {
        {"plain receiver", R"({"type":"response","accept":false,"reason":"Invalid"})", HandshakeOutcome::peer_plain,
         "Invalid"},
        {"classic receiver", R"({"type":"response","accept":false,"reason":"Gecersiz istek"})",
         HandshakeOutcome::peer_plain, "Gecersiz istek"},
        {"locked out", R"({"type":"response","accept":false,"reason":"Wrong PIN"})", HandshakeOutcome::wrong_pin,
         "Wrong PIN"},
        {"busy", R"({"type":"response","accept":false,"reason":"Busy"})", HandshakeOutcome::refused, "Busy"},
        {"accepting as if plain", R"({"type":"response","accept":true})", HandshakeOutcome::malformed, nullptr},
        {"not JSON", "Invalid", HandshakeOutcome::malformed, nullptr},
        {"closed", std::nullopt, HandshakeOutcome::closed, nullptr},
    };
    // A stub reads the hello, sends the scripted answer or nothing, and closes. The sender must
    // turn each answer into the listed outcome and detail.
    for (const auto& c : cases) {
        auto [client, server] = test::socket_pair();
        client.set_idle_timeout(5s);
        // server is captured by an explicit reference init-capture because C++17 cannot capture a
        // structured binding by name.
        auto stub = std::async(std::launch::async, [&, &server = server] {
            const std::string hello = core::recv_frame(server, core::MAX_MESSAGE);
            if (c.answer) core::send_frame(server, *c.answer);
            server.close();
            return hello;
        });
        const auto r = core::secure_handshake_sender(client, "7305");
        EXPECT_EQ(r.outcome, c.expected) << c.what;
        if (c.detail) {
            EXPECT_EQ(r.detail, c.detail) << c.what;
        }
        // Whatever the answer, the hello that the stub read must not contain the PIN.
        EXPECT_EQ(stub.get().find("7305"), std::string::npos) << c.what;
    }
}

// A valid hello with one member replaced (or removed, when `value` is null).
std::string hello_with(const std::string& member, const json& value) {
    // Builds a hello that the receiver accepts (the valid case below), so each malformed case
    // differs from it in a single member.
    json hello{{"type", "secure"},
               {"v", json::array({1})},
               {"suite", core::SECURE_SUITE},
               {"sid", "fktHkdao7wGbk2x5+38sVw=="},
               {"share", "1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVc="}};  // the draft's Ya
    // A null value erases the member. An empty name with a non-null value changes nothing, which
    // is how the valid case is made.
    if (value.is_null())
        hello.erase(member);
    else if (!member.empty())
        hello[member] = value;
    return core::dump_ascii(hello);
}

TEST(SecureHandshake, ReceiverRefusesMalformedHellosBeforeAnyKeyIsMade) {
    const std::string unsupported = core::UNSUPPORTED_VERSION;
    const struct {
        const char* what;
        std::string hello;
        std::string reason;  // empty: a valid hello, answered with the receiver's share
    } cases[] = {
        {"valid", hello_with("", 0), ""},
        {"not JSON", "{\"type\":\"secure\"", "Invalid"},
        {"too large", hello_with("pad", std::string(1100, 'x')), "Invalid"},
        {"no versions", hello_with("v", nullptr), "Invalid"},
        {"another version only", hello_with("v", json::array({2})), unsupported},
        {"another suite", hello_with("suite", "cpace-x25519-sha512+tls13-psk"), unsupported},
        {"session id not Base64", hello_with("sid", "fktHkdao7wGbk2x5+38sV!=="), "Invalid"},
        {"session id too short", hello_with("sid", "fktHkdao7wGbk2x5+38s"), "Invalid"},
        {"share missing", hello_with("share", nullptr), "Invalid"},
        {"share not a string", hello_with("share", 42), "Invalid"},
        {"share with a line break", hello_with("share", "1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVc=\n"), "Invalid"},
        {"share in a second spelling", hello_with("share", "1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVd="), "Invalid"},
        {"share of 31 bytes", hello_with("share", "1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkQ=="), "Invalid"},
        {"identity share", hello_with("share", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), "Invalid"},
        {"non-canonical share", hello_with("share", "KzxrjE84AOeu9oZAJbTteb1ZkRfkJ8Qb1H2T1lS0pRw="), "Invalid"},
    };
    // The hello goes straight to the receiver without a first-frame read. The client reads one
    // answer and then closes.
    for (const auto& c : cases) {
        auto [client, server] = test::socket_pair();
        client.set_idle_timeout(5s);
        server.set_idle_timeout(5s);
        auto receiver =
            std::async(std::launch::async, [&, &server = server] { return core::secure_handshake_receiver(server, c.hello, "4821"); });
        const json answer = core::recv_json(client);
        client.close();
        const auto r = receiver.get();
        // A valid hello is answered with type secure. The client then closes without sending a
        // proof, so the receiver ends as closed.
        if (c.reason.empty()) {
            EXPECT_EQ(answer.value("type", ""), "secure") << c.what;
            EXPECT_EQ(r.outcome, HandshakeOutcome::closed) << c.what;  // no proof came
        } else {
            // Each malformed hello gets its reason back and ends as malformed. The version and
            // suite cases expect core::UNSUPPORTED_VERSION, and every other case expects Invalid.
            EXPECT_EQ(answer.value("reason", ""), c.reason) << c.what;
            EXPECT_EQ(r.outcome, HandshakeOutcome::malformed) << c.what;
        }
    }
}

// A clean run first gives each frame's length. Then one exchange runs per byte of the two pre-TLS
// frames in each direction, with the relay flipping one bit at that position.
TEST(SecureHandshake, EveryAlteredByteOfTheExchangeFailsBothSides) {
    const Exchange clean = exchange("4821", "4821");
    ASSERT_TRUE(clean.sender.channel && clean.receiver.channel);
    int runs = 0;
    for (auto d : {test::Relay::to_receiver, test::Relay::to_sender}) {
        ASSERT_EQ(clean.frames[d].size(), 2u);
        for (int frame = 0; frame < 2; ++frame) {
            for (std::size_t pos = 0; pos < clean.frames[d][frame].size(); ++pos) {
                const Exchange r = exchange("4821", "4821", test::Relay::Flip{d, frame, pos});
                ++runs;
                const std::string where = "direction " + std::to_string(d) + " frame " + std::to_string(frame) +
                                          " byte " + std::to_string(pos);
                // No altered byte lets the sender reach ok, and no flip lets TLS come up on either
                // side.
                EXPECT_NE(r.sender.outcome, HandshakeOutcome::ok) << where;
                EXPECT_FALSE(r.sender.channel) << where;
                EXPECT_FALSE(r.receiver.channel) << where;
                // Only the receiver's own proof, altered after it left, finds the receiver satisfied.
                if (!(d == test::Relay::to_sender && frame == 1)) {
                    EXPECT_NE(r.receiver.outcome, HandshakeOutcome::ok) << where;
                }
            }
        }
    }
    // More than 300 runs confirms that the loops really walked every byte of the four frames,
    // rather than finding them nearly empty.
    EXPECT_GT(runs, 300);
}

// Sends a recorded sender's two frames to a fresh receiver. The recorded proof was made over the
// earlier reply, so the receiver answers Wrong PIN and ends as wrong_pin.
TEST(SecureHandshake, ReplayedExchangeIsAWrongPin) {
    const Exchange recorded = exchange("4821", "4821");
    const auto& frames = recorded.frames[test::Relay::to_receiver];
    ASSERT_EQ(frames.size(), 2u);
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4);
    auto receiver = std::async(std::launch::async, [&] { return receive_one(listener, "4821"); });
    net::Socket replay = net::Socket::connect("127.0.0.1", listener.port(), 5s);
    replay.set_idle_timeout(5s);
    core::send_frame(replay, frames[0]);
    EXPECT_EQ(core::recv_json(replay).value("type", ""), "secure");
    core::send_frame(replay, frames[1]);
    EXPECT_EQ(core::recv_json(replay).value("reason", ""), "Wrong PIN");
    EXPECT_EQ(receiver.get().outcome, HandshakeOutcome::wrong_pin);
}

// --- What a recorded exchange gives someone who tries every PIN offline. ---

const std::string CHANNEL = core::pake::lv_cat({"vantelo/1", "sender", "receiver"});

// EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so one byte is removed
// for each '='. A 44-character share with one '=' gives 33 bytes, trimmed to 32.
std::string b64decode(const json& v) {
    const auto& text = v.get_ref<const std::string&>();
    std::string out(text.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    out.resize(out.size() - static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
    return out;
}

struct Recording {
    std::string hello, reply, mac_s;  // frames as they crossed, and the sender's proof
    std::string sid, ya, yb;
};

// Takes the sender's hello, the receiver's reply and the sender's confirm frame. It pulls out the
// sid, both shares and the sender's mac as raw bytes for the offline search.
Recording recording_of(const std::string& hello, const std::string& reply, const std::string& confirm) {
    const json h = core::parse_bounded(hello, core::SMALL_LIMITS), r = core::parse_bounded(reply, core::SMALL_LIMITS);
    return {hello, reply, b64decode(core::parse_bounded(confirm, core::SMALL_LIMITS)["mac"]), b64decode(h["sid"]),
            b64decode(h["share"]), b64decode(r["share"])};
}

using IskGuess = std::function<core::pake::Secret<core::pake::ISK_SIZE>(const std::string& pin, const Recording&)>;

// The first four-digit PIN whose guessed key gives the recorded proof, by the production key schedule.
std::optional<std::string> search_pins(const Recording& rec, const IskGuess& guess) {
    // The transcript hash covers both frames exactly as they crossed, so each guess goes through
    // the same key schedule and sender MAC that the exchange uses.
    const auto th = core::pake::transcript_hash(rec.hello, rec.reply);
    // Tries every PIN from 0000 to 9999; %04d zero-pads, so 7 becomes 0007. The first match is
    // returned, and no match gives nullopt.
    for (int n = 0; n < 10000; ++n) {
        char pin[5];
        std::snprintf(pin, sizeof pin, "%04d", n);
        if (core::pake::same_mac(core::pake::key_schedule(guess(pin, rec), th).mac_sender.view(), rec.mac_s))
            return std::string(pin);
    }
    return std::nullopt;
}

// The CPace key with `k` in the place of the secret point.
core::pake::Secret<core::pake::ISK_SIZE> isk_with(std::string_view sid, std::string_view k, std::string_view ya,
                                                 std::string_view ada, std::string_view yb, std::string_view adb) {
    // Length-value encodes the label, the sid and the point, then each share followed by its
    // associated data. SHA-512 of the whole text becomes the ISK.
    const std::string text =
        core::pake::lv_cat({"CPaceRistretto255_ISK", sid, k}) + core::pake::lv_cat({ya, ada, yb, adb});
    core::pake::Secret<core::pake::ISK_SIZE> isk;
    SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), isk.bytes.data());
    return isk;
}

// Uses the recording's sid and shares with empty associated data on both sides.
core::pake::Secret<core::pake::ISK_SIZE> isk_with(std::string_view k, const Recording& rec) {
    return isk_with(rec.sid, k, rec.ya, "", rec.yb, "");
}

// Reads two hex digits at a time into one byte; a trailing odd digit is ignored.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(SecureHandshake, OfflineSearchRebuildsTheDraftsKey) {
    // draft-irtf-cfrg-cpace-21 B.3.4 and B.3.5: given the secret point, the search's formula gives
    // the published key, so its guesses below differ from the real thing only in the point.
    const auto isk = isk_with(unhex("7e4b4791d6a8ef019b936c79fb7f2c57"),
                              unhex("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f"),
                              unhex("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157"), "ADa",
                              unhex("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258"), "ADb");
    EXPECT_EQ(isk.view(), unhex("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
                                "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447"));
}

// Records a real exchange, then runs the full PIN search once for each value an observer could put
// in place of the secret point. None of them may yield a PIN.
TEST(SecureHandshake, RecordedExchangeLetsNoPinBeTestedOffline) {
    const Exchange real = exchange("4821", "4821");
    ASSERT_TRUE(real.sender.channel);
    // The hello and the confirm went to the receiver and the reply came back, which is the
    // argument order recording_of expects.
    const Recording rec = recording_of(real.frames[test::Relay::to_receiver][0], real.frames[test::Relay::to_sender][0],
                                       real.frames[test::Relay::to_receiver][1]);
    // Everything an observer holds in the place of the secret point: nothing, the PIN's generator, a share.
    const struct {
        const char* what;
        IskGuess guess;
    } guesses[] = {
        {"no point", [](const std::string&, const Recording& r) { return isk_with("", r); }},
        {"the generator",
         [](const std::string& pin, const Recording& r) {
             // The generator depends only on the PIN, CHANNEL and the recorded sid, so an observer
             // can compute it for every guess.
             const auto g = core::pake::calculate_generator(pin, CHANNEL, r.sid);
             return isk_with(std::string(g.begin(), g.end()), r);
         }},
        {"the sender's share", [](const std::string&, const Recording& r) { return isk_with(r.ya, r); }},
        {"the receiver's share", [](const std::string&, const Recording& r) { return isk_with(r.yb, r); }},
    };
    for (const auto& g : guesses) EXPECT_EQ(search_pins(rec, g.guess), std::nullopt) << g.what;
}

TEST(SecureHandshake, OfflineSearchFindsThePinWhereTheKeyComesFromThePinAlone) {
    // A deliberately broken exchange whose key is SHA-256(PIN): the same search finds the PIN, so a
    // search that finds nothing above means the exchange, not the search, held.
    auto broken = [](const std::string& pin, const Recording&) {
        core::pake::Secret<core::pake::ISK_SIZE> isk;
        SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), isk.bytes.data());
        return isk;
    };
    // Only hello, reply and mac are needed, because this key ignores the recording apart from the
    // transcript hash.
    Recording rec;
    rec.hello = hello_with("", 0);
    rec.reply = R"({"type":"secure","v":1})";
    // The proof is made for PIN 7391 through the production key schedule. Finding 7391 again shows
    // that search_pins really reaches and tests that PIN.
    rec.mac_s = std::string(
        core::pake::key_schedule(broken("7391", rec), core::pake::transcript_hash(rec.hello, rec.reply)).mac_sender.view());
    EXPECT_EQ(search_pins(rec, broken), "7391");
}

TEST(SecureHandshake, OfflineSearchFindsThePinWithTheReceiversSecret) {
    // Whoever holds the receiver's scalar can compute the key per PIN: the search then finds it,
    // which shows it rebuilds the proof exactly as the exchange does.
    using namespace core::pake;
    // A receiver scalar fixed by the test. Every responder built below is given it, so each
    // guessed PIN is finished with the same scalar the real receiver used.
    Secret<SCALAR_SIZE> yb;
    yb.bytes[0] = 77;
    // The sid is SID_SIZE copies of 's'; the sender, the receiver and every guess share it.
    const std::string sid(SID_SIZE, 's');
    Cpace sender(Role::initiator, "0427", CHANNEL, sid);
    Cpace receiver(Role::responder, "0427", CHANNEL, sid, "", yb);
    const auto ya = sender.share(), ybs = receiver.share();
    Recording rec;
    rec.ya.assign(ya.begin(), ya.end());
    rec.yb.assign(ybs.begin(), ybs.end());
    rec.hello = "hello";
    rec.reply = "reply";
    // The sender's proof comes from its own finish over the receiver's share, as in a real
    // exchange.
    rec.mac_s = std::string(key_schedule(sender.finish(rec.yb), transcript_hash(rec.hello, rec.reply)).mac_sender.view());
    // Each guess builds a responder for that PIN with the fixed scalar and finishes it with the
    // recorded sender share. Only PIN 0427 gives the key behind the recorded proof.
    const auto found = search_pins(rec, [&](const std::string& pin, const Recording& r) {
        return Cpace(Role::responder, pin, CHANNEL, sid, "", yb).finish(r.ya);
    });
    EXPECT_EQ(found, "0427");
}

}  // namespace
