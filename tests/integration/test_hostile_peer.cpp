// Peers that attack the receiver or the sender on purpose: every row ends in its sound outcome, and
// afterwards the same receiver still completes a normal transfer.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "net/socket.h"
#include "support/planted.h"
#include "support/memory.h"
#include "support/raw_peer.h"
#include "support/staging.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using test::rss_bytes;
using test::write_file;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One frame with exactly this payload, as a hand-written peer would send it.
void send_text_frame(net::Socket& s, const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    s.send_all(prefix, 4, payload.data(), payload.size());
}

class HostilePeer : public test::TransferTest {
protected:
    core::json refusal(const std::string& reason) {
        return core::json{{"type", "response"}, {"accept", false}, {"reason", reason}};
    }
    // The listener still serves an honest sender, start to finish.
    void still_serves(const std::string& name = "after.bin") {
        write_file(src / name, test::random_bytes(200000, 3));
        EXPECT_EQ(send(src / name)["state"], "done");
        EXPECT_EQ(test::read_file(inbox / name), test::read_file(src / name));
    }
    bool logged(const std::string& needle) {
        return rsink.wait_for([&](const std::vector<test::Event>& evs) {
            for (auto& e : evs)
                if (e.name == "log" && e.payload["msg"].get<std::string>().find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::string batch_offer_text(const std::string& extra_member) {
        return R"({"type":"offer","pin":")" + std::string(PIN) +
               R"(","root":"r","is_folder":true,"count":1,"total":1,"files":[{"rel":"a","size":1}])" + extra_member + "}";
    }
};

TEST_F(HostilePeer, OversizedOrOverNestedOffersAreInvalidWithoutHarm) {
    std::string many_members = R"({"type":"offer","pin":")" + std::string(PIN) + "\"";
    for (int i = 0; i < 160000; ++i) many_members += ",\"k" + std::to_string(i) + "\":0";
    many_members += "}";
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"type nested 100,000 deep", R"({"type":)" + nested(100000) + "}"},
        {"pin nested 100,000 deep", R"({"type":"offer","pin":)" + nested(100000) + "}"},
        {"an unknown member nested deep", batch_offer_text(",\"x\":" + nested(5000))},
        {"an entry nested deep", R"({"type":"offer","pin":")" + std::string(PIN) + R"(","files":[{"rel":)" +
                                      nested(5000) + "}]}"},
        {"160,000 members in one object", many_members},
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        test::RawPeer peer(port);
        peer.send_frame(c.payload);
        EXPECT_EQ(peer.recv(), refusal("Invalid")) << c.what;
        EXPECT_TRUE(peer.closed_by_peer()) << c.what;
        // Refused in a moment, not after seconds of parsing.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.what;
    }
    EXPECT_TRUE(logged("nested too deeply"));
    EXPECT_TRUE(logged("too many members"));
    EXPECT_EQ(prompts, 0);
    still_serves();
}

TEST_F(HostilePeer, LengthPrefixesAloneHoldNoMemoryAndTimeOut) {
    receiver->engine().receiver().set_offer_deadline(std::chrono::milliseconds(1500));
    const std::size_t before = rss_bytes();
    std::vector<std::unique_ptr<test::RawPeer>> peers;
    for (int i = 0; i < 40; ++i) {
        // Announces 64 MiB, sends a few bytes, then trickles: each read is within the idle time-out,
        // but the whole offer is not in by its deadline.
        peers.push_back(std::make_unique<test::RawPeer>(port, "127.0.0." + std::to_string(2 + i % 20)));
        peers.back()->send_frame("{\"type\"", 64 << 20);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(rss_bytes() - std::min(rss_bytes(), before), std::size_t(64) << 20) << "announced lengths were allocated";
    for (auto& p : peers) EXPECT_TRUE(p->closed_by_peer());
    EXPECT_TRUE(logged("zaman asimina ugradi"));
    peers.clear();
    still_serves();
}

TEST_F(HostilePeer, OffersBeyondTheSharedBudgetAreBusy) {
    // Three offers of 60 MiB each from different addresses, none finished: together they pass the
    // 128 MiB that offers without a checked PIN may hold, so the third is turned away.
    std::vector<std::unique_ptr<test::RawPeer>> peers;
    const std::string piece(1 << 20, ' ');
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<test::RawPeer>(port, "127.0.0." + std::to_string(2 + i)));
        peers.back()->send_frame("{", 60 << 20);
    }
    bool busy = false;
    for (int mib = 0; mib < 59 && !busy; ++mib)
        for (auto& p : peers) {
            try {
                p->send_raw(piece);
            } catch (const std::system_error&) {
                busy = true;  // the receiver gave up on this one
            }
        }
    EXPECT_TRUE(logged("too many offers arriving at once"));
    peers.clear();
    still_serves();
}

TEST_F(HostilePeer, FileHeadersCannotWriteMoreThanApproved) {
    struct Case {
        const char* what;
        core::json header;
        std::string data;
        const char* failure;
    } cases[] = {
        {"header larger than its entry", {{"type", "file"}, {"tid", "t1"}, {"size", 3000000}}, "aaaa", "size differs"},
        {"header smaller than its entry", {{"type", "file"}, {"tid", "t1"}, {"size", 1}}, "a", "size differs"},
        {"extra file beyond the total", {{"type", "file"}, {"tid", "zz"}, {"size", 5}}, "zzzzz", "more data than"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string root = "R" + std::to_string(round++);
        test::RawPeer peer(port);
        peer.send({{"type", "offer"}, {"pin", PIN}, {"root", root}, {"is_folder", true}, {"count", 2}, {"total", 4},
                   {"files", {{{"rel", "a"}, {"size", 2}, {"tid", "t1"}}, {{"rel", "b"}, {"size", 2}, {"tid", "t2"}}}}});
        ASSERT_EQ(peer.recv()["accept"], true) << c.what;
        peer.send(c.header);
        peer.send_raw(c.data);
        EXPECT_NE(peer.failure_reason().find(c.failure), std::string::npos) << c.what;
        EXPECT_TRUE(logged(c.failure)) << c.what;
        EXPECT_FALSE(fs::exists(inbox / root)) << c.what;
    }
    // A file sent twice is refused the second time, the first copy's bytes kept.
    test::RawPeer peer(port);
    peer.send({{"type", "offer"}, {"pin", PIN}, {"root", "T"}, {"is_folder", true}, {"count", 2}, {"total", 4},
               {"files", {{{"rel", "a"}, {"size", 2}, {"tid", "t1"}}, {{"rel", "b"}, {"size", 2}, {"tid", "t2"}}}}});
    ASSERT_EQ(peer.recv()["accept"], true);
    peer.send({{"type", "file"}, {"tid", "t1"}, {"size", 2}});
    peer.send_raw("aa");
    peer.send({{"type", "file"}, {"tid", "t1"}, {"size", 2}});
    EXPECT_NE(peer.failure_reason().find("sent twice"), std::string::npos);
    EXPECT_TRUE(logged("sent twice"));
    EXPECT_EQ(test::read_file(inbox / test::staging_folder("T", true, 4, {{"a", 2}, {"b", 2}}) / "a"), "aa");
    still_serves();
}

#ifndef _WIN32  // making links on Windows needs privileges that the tests do not have
TEST_F(HostilePeer, LinksAtHiddenNamesAreRefusedNeverFollowed) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim", "precious");
    const std::string content(10, 'x');
    const std::string single_tid = core::transfer_id("one.txt", 10);

    // A link at the single-file part name, at a staging folder, and inside a staging folder.
    fs::create_symlink(outside / "victim", core::part_path(inbox, single_tid));
    fs::create_symlink(outside, inbox / test::staging_folder("dir", true, 10, {{"f", 10}}));
    const fs::path nested_stage = inbox / test::staging_folder("deep", true, 10, {{"sub/f", 10}});
    fs::create_directories(nested_stage);
    fs::create_symlink(outside, nested_stage / "sub");

    struct Case {
        const char* what;
        core::json offer;
    } cases[] = {
        {"part file", {{"type", "offer"}, {"pin", PIN}, {"name", "one.txt"}, {"size", 10}, {"tid", single_tid}}},
        {"staging folder",
         {{"type", "offer"}, {"pin", PIN}, {"root", "dir"}, {"is_folder", true}, {"count", 1}, {"total", 10},
          {"files", {{{"rel", "f"}, {"size", 10}}}}}},
        {"folder inside staging",
         {{"type", "offer"}, {"pin", PIN}, {"root", "deep"}, {"is_folder", true}, {"count", 1}, {"total", 10},
          {"files", {{{"rel", "sub/f"}, {"size", 10}}}}}},
    };
    for (const auto& c : cases) {
        test::RawPeer peer(port);
        peer.send(c.offer);
        const core::json answer = peer.recv();
        if (answer["accept"] == true) {  // refused once the data comes, before a byte is written
            peer.send({{"type", "file"}, {"tid", core::transfer_id("deep/sub/f", 10)}, {"size", 10}});
            peer.send_raw(content);
            EXPECT_NE(peer.failure_reason().find("Refused a link"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(answer["reason"].get<std::string>().find("Refused a link"), std::string::npos) << c.what;
        }
    }
    EXPECT_TRUE(logged("Refused a link"));
    EXPECT_EQ(test::read_file(outside / "victim"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    still_serves();
}
#endif

// Whatever stands at a partial file's name is written to only when it is a regular file of its
// own: anything else is refused with its reason, at once, and the item stays free for the next offer
// (a pipe used to block the receive for ever, and every later offer was "Busy").
TEST_F(HostilePeer, PipesHardLinksAndSocketsAtPartialNamesAreRefusedAndTheItemStaysFree) {
    const fs::path victim = tmp.path() / "victim";
    write_file(victim, "precious");
    const std::string content(10, 'x');
    const struct Kind {
        const char* kind;
        const char* refusal;
    } kinds[] = {
#ifndef _WIN32  // Windows has no pipes or local sockets at a name in a folder
        {"pipe", "Refused a pipe"}, {"socket", "Refused a special file"},
#endif
        {"hard link", "Refused a file with other hard links"}};
    int round = 0;
    for (const auto& k : kinds) {
        for (const bool batch : {false, true}) {
            const std::string name = "n" + std::to_string(round++);
            const std::string tid = batch ? core::transfer_id(name + "/f", 10) : core::transfer_id(name, 10);
            const core::json offer =
                batch ? core::json{{"type", "offer"}, {"pin", PIN}, {"root", name}, {"is_folder", true}, {"count", 1},
                                   {"total", 10}, {"files", {{{"rel", "f"}, {"size", 10}, {"tid", tid}}}}}
                      : core::json{{"type", "offer"}, {"pin", PIN}, {"name", name}, {"size", 10}, {"tid", tid}};
            const fs::path stage = inbox / test::staging_folder(name, true, 10, {{"f", 10}});
            if (batch) fs::create_directories(stage);
            const std::string what = std::string(k.kind) + (batch ? " in a folder" : " alone");
            {
                test::Planted planted(k.kind, batch ? stage / "f" : core::part_path(inbox, tid), victim);
                for (int attempt = 0; attempt < 2; ++attempt) {
                    test::RawPeer peer(port);
                    peer.send(offer);
                    const core::json answer = peer.recv();
                    EXPECT_EQ(answer["accept"], false) << what;
                    EXPECT_NE(answer.value("reason", "").find(k.refusal), std::string::npos) << what << answer.dump();
                }
            }
            // Gone again: the same item is offered, accepted and completed.
            test::RawPeer peer(port);
            peer.send(offer);
            const core::json accepted = peer.recv();
            ASSERT_EQ(accepted["accept"], true) << what << accepted.dump();
            if (batch) peer.send({{"type", "file"}, {"tid", tid}, {"size", 10}});
            peer.send_raw(content);
            EXPECT_EQ(peer.recv(), (core::json{{"type", "done"}, {"ok", true}})) << what;
            EXPECT_EQ(test::read_file(batch ? inbox / name / "f" : inbox / name), content) << what;
        }
        EXPECT_TRUE(logged(k.refusal));
    }
    EXPECT_EQ(test::read_file(victim), "precious");
}

// Something planted once the offer was accepted is found when the file is opened: the receive
// ends, and the sender shows the receiver's reason instead of a broken connection.
#ifndef _WIN32  // Windows has no pipes at a name in a folder
TEST_F(HostilePeer, APipePlantedAfterAcceptingEndsTheReceiveWithItsReasonAtTheSender) {
    write_file(src / "album" / "f.txt", "0123456789");
    const fs::path pipe = inbox / test::staging_folder("album", true, 10, {{"f.txt", 10}}) / "f.txt";
    std::atomic<bool> plant{true};
    rsink.on_incoming = [&](const core::json& p) {
        if (plant) {
            fs::create_directories(pipe.parent_path());
            EXPECT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        }
        receiver->answer_incoming(p["rid"], true);
    };
    const core::json failed = send(src / "album");
    EXPECT_EQ(failed["state"], "error");
    EXPECT_EQ(failed["msg"], "Refused a pipe at 'f.txt'");
    EXPECT_TRUE(logged("Refused a pipe at 'f.txt'"));

    plant = false;
    fs::remove(pipe);
    EXPECT_EQ(send(src / "album")["state"], "done");
    EXPECT_EQ(test::read_file(inbox / "album" / "f.txt"), "0123456789");
}
#endif

TEST_F(HostilePeer, PinGuessingFromManyAddressesSlowsStrangersDownButShutsNoHonestSenderOut) {
    // An address that proved the PIN before (the sender's, 127.0.0.1) ...
    still_serves("before.bin");
    // ... then 30 wrong PINs from 30 addresses within a minute (a new PIN after every 9, so none is
    // retired): from now on addresses that have not proved the PIN wait their turn in a slow lane.
    const char* pins[] = {PIN, "5678", "6789", "7890"};
    for (int i = 0; i < 30; ++i) {
        if (i > 0 && i % 9 == 0) {
            const core::json again = receiver->start_listening(inbox.string(), pins[i / 9], port);
            ASSERT_EQ(again["ok"], true) << again.dump();
        }
        test::RawPeer p(port, "127.0.1." + std::to_string(i + 1));
        p.send({{"type", "offer"}, {"pin", std::to_string(11000 + i)}, {"name", "g"}, {"size", 1}});
        EXPECT_EQ(p.recv()["reason"], "Wrong PIN");
    }
    // A guessing stranger still only learns "Wrong PIN"; an honest one at a new address gets in a
    // turn later.
    test::RawPeer guesser(port, "127.0.2.1");
    guesser.send({{"type", "offer"}, {"pin", "1111"}, {"name", "g"}, {"size", 1}});
    EXPECT_EQ(guesser.recv()["reason"], "Wrong PIN");
    test::RawPeer stranger(port, "127.0.2.2");
    stranger.send({{"type", "offer"}, {"pin", pins[3]}, {"name", "late.bin"}, {"size", 1}});
    ASSERT_EQ(stranger.recv()["accept"], true);
    stranger.send_raw("z");
    EXPECT_EQ(stranger.recv(), (core::json{{"type", "done"}, {"ok", true}}));
    EXPECT_EQ(test::read_file(inbox / "late.bin"), "z");
    EXPECT_TRUE(logged("slowed down"));
    write_file(src / "proven.bin", "still welcome");
    EXPECT_EQ(send(src / "proven.bin", pins[3])["state"], "done");
    EXPECT_EQ(test::read_file(inbox / "proven.bin"), "still welcome");
    EXPECT_TRUE(rsink.named("pin_retired").empty());
}

TEST_F(HostilePeer, ListeningNeedsAPinOfThreeToEightDigits) {
    for (const char* pin : {"", "12", "123456789", "12a4", " 1234"}) {
        const core::json r = receiver->start_listening(inbox.string(), pin, 0);
        EXPECT_EQ(r, (core::json{{"ok", false}, {"error", "PIN must be 3-8 digits"}})) << pin;
    }
    // The running listener was left as it was.
    EXPECT_TRUE(receiver->engine().receiver().state().listening);
    still_serves();
}

TEST_F(HostilePeer, AFailedSecondStartLeavesTheFirstListening) {
    auto blocker = net::Listener::open("0.0.0.0", 0, 5);
    const core::json r = receiver->start_listening(inbox.string(), PIN, blocker.port());
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(receiver->engine().receiver().state().listening);
    still_serves();
}

// A receiver of our own making that accepts and then behaves badly.
class FakeReceiver {
public:
    explicit FakeReceiver(std::function<void(net::Socket&)> script)
        : listener_(net::Listener::open("127.0.0.1", 0, 5)), thread_([this, script] {
              try {
                  net::Socket s = listener_.accept();
                  test::accept_secure(s, "4321");
                  core::recv_frame(s);  // the offer
                  script(s);
                  char c;
                  s.set_idle_timeout(std::chrono::seconds(20));
                  while (s.recv_some(&c, 1) > 0) {
                  }
              } catch (const std::exception&) {
              }
          }) {}
    ~FakeReceiver() {
        listener_.close();
        thread_.join();
    }
    int port() const { return listener_.port(); }

private:
    net::Listener listener_;
    std::thread thread_;
};

TEST_F(HostilePeer, SenderSurvivesHostileAnswersAndSilence) {
    write_file(src / "s.bin", "hello");
    struct Case {
        const char* what;
        std::function<void(net::Socket&)> script;
        const char* message;
    } cases[] = {
        {"response nested deep", [](net::Socket& s) {
             send_text_frame(s, R"({"type":"response","accept":)" + nested(100000) + "}");
         }, "malformed answer"},
        {"done nested deep", [](net::Socket& s) {
             core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
             core::recv_frame(s);
             char buf[5];
             std::size_t got = 0;
             while (got < 5) got += s.recv_some(buf, 5 - got);
             send_text_frame(s, R"({"type":"done","ok":)" + nested(10000) + "}");  // within the size limit
         }, "nested too deeply"},
        {"accepts, takes the data, never answers", [](net::Socket& s) {
             core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
         }, "did not answer"},
        {"a refusal reason thousands of characters long", [](net::Socket& s) {
             core::send_json(s, {{"type", "response"}, {"accept", false}, {"reason", std::string(5000, 'r')}});
         }, "rrr"},
    };
    sender->engine().sender().set_idle_timeout(std::chrono::milliseconds(500));
    for (const auto& c : cases) {
        FakeReceiver fake(c.script);
        ssink.clear();
        sender->send_file((src / "s.bin").string(), "127.0.0.1", fake.port(), PIN);
        const core::json end = ssink.wait_send_end(std::chrono::seconds(20));
        EXPECT_TRUE(end["state"] == "error" || end["state"] == "rejected") << c.what << end.dump();
        const std::string msg = end.value("msg", "");
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
        EXPECT_LT(msg.size(), 1000u) << c.what;
        sender->engine().sender().join();
    }
}

}  // namespace
