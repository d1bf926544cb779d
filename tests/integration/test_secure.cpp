// Encrypted transfers between two Api objects over loopback: what crosses the wire, how wrong PINs
// are counted, plain peers in both directions, and the refusal to fall back to plain where a
// receiver is known to encrypt.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <thread>

#include "app/manifest.h"
#include "core/data_dir.h"
#include "core/secure_handshake.h"
#include "integration/transfer_fixture.h"
#include "support/raw_peer.h"
#include "support/relay.h"
#include "support/secure_peer.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

class Secure : public test::TransferTest {
protected:
    // Scans every receiver log line and returns true at the first one containing needle; with no
    // logs yet it is simply false.
    bool logged(const std::string& needle) {
        for (const auto& line : rsink.logs())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    // Counts lines, not occurrences: a line mentioning needle twice adds one. The tests use this
    // to count how many PIN guesses the receiver actually tested and logged.
    int log_count(const std::string& needle) {
        int n = 0;
        for (const auto& line : rsink.logs()) n += line.find(needle) != std::string::npos;
        return n;
    }
    // Collects the state of each sender send_status event in the order recorded, so a test can
    // check that states such as "securing" and "secure" passed by, whatever came between.
    std::vector<std::string> send_states() {
        std::vector<std::string> out;
        for (const auto& e : ssink.named("send_status")) out.push_back(e.payload["state"]);
        return out;
    }
    // A secure send through a recording relay to the receiver; the relay's two views of the wire.
    core::json send_via_relay(const fs::path& path, std::string& to_receiver, std::string& to_sender) {
        // The relay forwards to the receiver's port while the sender is pointed at relay.port(),
        // so every byte in both directions passes through it and is recorded.
        test::Relay relay(port);
        // Cleared first so wait_send_end returns this send's end and not one left from an earlier
        // send in the same test.
        ssink.clear();
        sender->send_file(path.string(), "127.0.0.1", relay.port(), PIN);
        const core::json end = ssink.wait_send_end();
        // Joining the sender's worker before reading the relay means no sender bytes are still in
        // flight when the captured views are taken.
        sender->engine().sender().join();
        // Stops early if the send did not end as done, since no recv_done will then come; the
        // result is ignored and the caller's assertions decide.
        test::wait_for([&] { return !rsink.named("recv_done").empty() || end["state"] != "done"; },
                       std::chrono::seconds(20));
        to_receiver = relay.bytes(test::Relay::to_receiver);
        to_sender = relay.bytes(test::Relay::to_sender);
        return end;
    }
};

// What a receiver at HOST:PORT that does not encrypt (or someone forging its answer) gets: it answers
// every first message as a plain receiver does, and records all it was sent, connection by connection.
class PlainStandIn {
public:
    // Each accepted connection is handled to completion before the next accept, and whatever
    // arrived on it becomes exactly one entry of seen_.
    PlainStandIn(int port = 0)
        : listener_(net::Listener::open("127.0.0.1", port, 4)), thread_([this] {
              try {
                  for (;;) {
                      net::Socket s = listener_.accept();
                      std::string got;
                      try {
                          // The first frame is kept even if parsing or later reads fail; the inner
                          // catch swallows the error so a dropped connection is still recorded.
                          const std::string first = core::recv_frame(s, core::MAX_MESSAGE);
                          got = first;
                          const core::json msg = core::json::parse(first);
                          // Anything but an offer, such as an encrypted sender's hello, gets the
                          // same refusal a plain receiver gives, and then got holds only that
                          // first frame.
                          if (msg.value("type", "") != "offer") {
                              core::send_json(s, {{"type", "response"}, {"accept", false}, {"reason", "Invalid"}});
                          } else {
                              // The batch form, as this product's senders offer: every file from its start.
                              core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
                              // Reads count header-and-content pairs, appending each file's raw
                              // bytes after the offer; an offer without count reads none.
                              for (std::int64_t i = 0; i < msg.value("count", std::int64_t(0)); ++i) {
                                  const core::json header = core::recv_json(s);
                                  got += core::recv_exact(s, header.value("size", std::size_t(0)));
                              }
                              core::send_json(s, {{"type", "done"}, {"ok", true}});
                          }
                      } catch (const std::exception&) {
                      }
                      // Locked because seen() is called from the test thread while this thread may
                      // still be appending.
                      std::lock_guard lk(m_);
                      seen_.push_back(got);
                  }
              } catch (const std::exception&) {
              }
          }) {}
    // Closing the listener makes the blocked accept throw, which ends the loop through the outer
    // catch; joining before closing would wait forever.
    ~PlainStandIn() {
        listener_.close();
        thread_.join();
    }
    int port() const { return listener_.port(); }
    // Returns a copy taken under the lock, so the caller can read it while connections keep
    // arriving.
    std::vector<std::string> seen() {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    net::Listener listener_;
    std::mutex m_;
    std::vector<std::string> seen_;
    // Declared last so listener_, m_ and seen_ are constructed before the thread that uses them
    // starts, since members are initialised in declaration order.
    std::thread thread_;
};

TEST_F(Secure, FoldersAndFilesTravelEncryptedAndNothingReadableCrosses) {
    // The same marker is planted in a text file and at the start of the PDF; finding it on neither
    // side of the relay shows the contents crossed encrypted.
    const std::string marker = test::random_bytes(64, 77);
    write_file(src / "Tatil/secret-notes.txt", "begin" + marker + "end");
    write_file(src / "Tatil/alt/photo.jpg", test::random_bytes(300000, 5));
    write_file(src / "passport-scan.pdf", marker + test::random_bytes(200000, 6));
    // Each case pairs what is sent with strings that must not appear in either direction: folder
    // and file names, the marker, and the PIN itself.
    struct Case {
        fs::path path;
        std::vector<std::string> secrets;
    } cases[] = {
        {src / "Tatil", {"Tatil", "secret-notes", "photo.jpg", marker, PIN}},
        {src / "passport-scan.pdf", {"passport-scan", marker, PIN}},
    };
    // Both cases share one receiver, so rsink is cleared each time to keep the incoming count at
    // exactly one per case.
    for (const auto& c : cases) {
        rsink.clear();
        std::string to_receiver, to_sender;
        const core::json end = send_via_relay(c.path, to_receiver, to_sender);
        ASSERT_EQ(end["state"], "done") << end.dump();
        EXPECT_EQ(end["secure"], true);
        const auto states = send_states();
        EXPECT_NE(std::find(states.begin(), states.end(), "securing"), states.end());
        EXPECT_NE(std::find(states.begin(), states.end(), "secure"), states.end());
        for (const auto& e : ssink.named("send_status"))
            if (e.payload["state"] == "secure") {
                EXPECT_EQ(e.payload["msg"], "🔒 Secure connection (PIN verified)");
                EXPECT_EQ(e.payload["cipher"], "TLS_AES_128_GCM_SHA256");
            }
        for (const auto& s : c.secrets) {
            EXPECT_EQ(to_receiver.find(s), std::string::npos) << s;
            EXPECT_EQ(to_sender.find(s), std::string::npos) << s;
        }
        // Even the message type of the offer is absent from the wire, so it travelled inside the
        // channel.
        EXPECT_EQ(to_receiver.find("offer"), std::string::npos);
        ASSERT_EQ(rsink.named("incoming").size(), 1u);
        EXPECT_EQ(rsink.named("incoming")[0].payload["secure"], true);
        EXPECT_TRUE(logged("sifreli baglanti (encrypted, PIN verified)"));
        // A folder is compared as a whole tree under the inbox, a single file by its bytes.
        if (fs::is_directory(c.path))
            EXPECT_EQ(test::tree(inbox / c.path.filename()), test::tree(c.path));
        else
            EXPECT_EQ(read_file(inbox / c.path.filename()), read_file(c.path));
    }
    // After both cases each direction holds exactly two history entries, and every one of them
    // must be marked secure.
    for (const char* dir : {"send", "recv"}) {
        const auto entries = history(dir);
        ASSERT_EQ(entries.size(), 2u) << dir;
        for (const auto& e : entries) EXPECT_EQ(e["secure"], true) << dir;
    }
}

TEST_F(Secure, ResumesInsideTheChannelWithOnlyTheMissingBytes) {
    // Interrupted once plain and once encrypted; either way the encrypted resume sends only what is missing.
    for (const bool first_secure : {false, true}) {
        // A separate folder per pass keeps the second pass from finding the first pass's completed
        // files in the inbox.
        const fs::path dir = src / (first_secure ? "Secure" : "Plain");
        write_file(dir / "a.bin", test::random_bytes(400000, 1));
        write_file(dir / "b.bin", test::random_bytes(300000, 2));
        // The manifest gives the root and each file's rel, size and tid, so the raw peer's offer
        // matches the one the real send makes later, and the receiver treats that send as a
        // resume.
        const auto m = app::_build_manifest(dir);
        {
            test::RawPeer peer(port);
            core::json offer = {{"type", "offer"}, {"v", 2}, {"root", m.root}, {"is_folder", true},
                                {"count", 2}, {"total", 700000}};
            // Encrypted peers prove the PIN in the handshake and leave it out of the offer; plain
            // peers carry it in the offer.
            if (first_secure)
                ASSERT_TRUE(peer.secure(PIN).ok());
            else
                offer["pin"] = PIN;
            core::json files = core::json::array();
            for (auto& f : m.files) files.push_back({{"rel", f.rel}, {"size", f.size}, {"tid", f.tid}});
            offer["files"] = files;
            peer.send(offer);
            ASSERT_EQ(peer.recv()["accept"], true);
            // Announces a.bin at 400000 bytes but sends only 250000; leaving the block drops the
            // connection and the receiver logs an interruption.
            peer.send({{"type", "file"}, {"tid", m.files[0].tid}, {"size", 400000}});
            peer.send_raw(read_file(dir / "a.bin").substr(0, 250000));
        }
        ASSERT_TRUE(test::wait_for([&] { return logged("Transfer interrupted"); }, std::chrono::seconds(20)));
        rsink.clear();
        // The prompt count is taken before the resume so the check below shows the resume raised
        // no new prompt.
        const int asked = prompts;
        std::string to_receiver, to_sender;
        const core::json end = send_via_relay(dir, to_receiver, to_sender);
        ASSERT_EQ(end["state"], "done") << end.dump();
        EXPECT_EQ(prompts, asked);  // a resume is not asked again
        EXPECT_EQ(test::tree(inbox / m.root), test::tree(dir));
        // 450,000 bytes were missing; the exchange, offer, headers and records add a few kilobytes.
        EXPECT_GT(to_receiver.size(), 450000u);
        EXPECT_LT(to_receiver.size(), 450000u + 32768u) << (first_secure ? "secure" : "plain");
    }
}

TEST_F(Secure, EachWrongPinIsOneGuessAndTenRetireThePin) {
    // Nine wrong PINs from nine addresses, encrypted and plain alike, leave the PIN working...
    for (int i = 0; i < 9; ++i) {
        test::RawPeer p(port, "127.0.1." + std::to_string(i + 1));
        // Even i guess through the encrypted handshake, odd i through a plain offer, and both
        // kinds count toward the same limit.
        if (i % 2 == 0) {
            EXPECT_EQ(p.secure("000" + std::to_string(i)).outcome, core::HandshakeOutcome::wrong_pin) << i;
        } else {
            p.send({{"type", "offer"}, {"pin", "999" + std::to_string(i)}, {"name", "g"}, {"size", 1}});
            EXPECT_EQ(p.recv()["reason"], "Wrong PIN");
        }
    }
    // Waits until all nine guesses are logged, since the receiver logs them asynchronously.
    ASSERT_TRUE(test::wait_for([&] { return log_count("yanlis PIN") == 9; }, std::chrono::seconds(10)));
    write_file(src / "ok.bin", "fine");
    // The right PIN still works after nine failures, so the limit has not been reached at nine.
    EXPECT_EQ(send(src / "ok.bin")["state"], "done");
    EXPECT_TRUE(rsink.named("pin_retired").empty());

    // ...the tenth retires it: told once, and from then on no PIN works, the right one included.
    {
        // The tenth wrong guess in total, from yet another address.
        test::RawPeer p(port, "127.0.1.20");
        EXPECT_EQ(p.secure("1111").outcome, core::HandshakeOutcome::wrong_pin);
    }
    ASSERT_TRUE(rsink.wait_event("pin_retired"));
    EXPECT_EQ(rsink.named("pin_retired")[0].payload["msg"],
              "Too many wrong PINs: this PIN no longer works — choose a new one");
    EXPECT_TRUE(logged("Too many wrong PINs: this PIN no longer works"));
    write_file(src / "late.bin", "late");
    // With the PIN retired even the fixture's correct PIN is rejected, and the sender sees the
    // same message as for a wrong PIN.
    const core::json end = send(src / "late.bin");
    EXPECT_EQ(end["state"], "rejected");
    EXPECT_EQ(end["msg"], "Wrong PIN (or not the receiver you meant)");
    {
        test::RawPeer p(port, "127.0.1.21");
        // A plain offer carrying the right PIN is refused too, with the same reason as a wrong
        // one.
        p.send({{"type", "offer"}, {"pin", PIN}, {"name", "g"}, {"size", 1}});
        EXPECT_EQ(p.recv()["reason"], "Wrong PIN");
    }
    // The later refusals raise no second event: the retirement is announced once.
    EXPECT_EQ(rsink.named("pin_retired").size(), 1u);
    EXPECT_FALSE(fs::exists(inbox / "late.bin"));

    // The retired PIN cannot be listened with again; a new one works at once.
    EXPECT_EQ(receiver->start_listening(inbox.string(), PIN, port)["error"],
              "Too many wrong PINs: this PIN no longer works — choose a new one");
    // A different PIN is accepted on the same port straight away.
    const core::json again = receiver->start_listening(inbox.string(), "8642", port);
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(send(src / "late.bin", "8642")["state"], "done");
    EXPECT_EQ(read_file(inbox / "late.bin"), "late");
}

TEST_F(Secure, GuessesAtOnceFromManyAddressesTestNoMoreThanTheBudget) {
    std::vector<std::thread> guessers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 40; ++i)
        guessers.emplace_back([&, i] {
            try {
                test::RawPeer p(port, "127.0.4." + std::to_string(i + 1));
                refused += p.secure(std::to_string(9100 + i)).outcome == core::HandshakeOutcome::wrong_pin;
            } catch (const std::exception&) {
            }
        });
    for (auto& t : guessers) t.join();
    // Every guesser is refused, whether its PIN was tested or turned away untested.
    EXPECT_EQ(refused.load(), 40);
    ASSERT_TRUE(rsink.wait_event("pin_retired"));
    // Only the tests the budget had room for were run (and logged); the rest were refused untested.
    EXPECT_EQ(log_count("yanlis PIN"), 10);
    EXPECT_EQ(rsink.named("pin_retired").size(), 1u);
}

TEST_F(Secure, AManInTheMiddleWithItsOwnExchangeGetsOneGuessAndNoOffer) {
    // A listener standing between the sender, which is pointed at it, and the real receiver.
    net::Listener mitm = net::Listener::open("127.0.0.1", 0, 4);
    std::vector<std::string> seen_from_sender;
    std::thread middle([&] {
        try {
            net::Socket from_sender = mitm.accept();
            net::Socket to_receiver = net::Socket::connect("127.0.0.1", port, std::chrono::seconds(5));
            // The sender's first frame is its hello, recorded as the first thing seen in the
            // middle.
            const std::string hello = core::recv_frame(from_sender, core::MAX_MESSAGE);
            seen_from_sender.push_back(hello);
            // Its own exchange with each side under a guessed PIN.
            const auto up = core::secure_handshake_sender(to_receiver, "5555");
            const auto down = core::secure_handshake_receiver(from_sender, hello, "5555");
            if (up.ok() || down.ok()) seen_from_sender.push_back("a side accepted the guess");
            // With the idle timeout the read loop ends once the sender goes quiet for two seconds,
            // or when recv_some returns zero.
            from_sender.set_idle_timeout(std::chrono::seconds(2));
            char buf[4096];
            while (std::size_t n = from_sender.recv_some(buf, sizeof buf)) seen_from_sender.emplace_back(buf, n);
        } catch (const std::exception&) {
        }
    });
    write_file(src / "private.txt", "not for the middle");
    ssink.clear();
    sender->send_file((src / "private.txt").string(), "127.0.0.1", mitm.port(), PIN);
    const core::json end = ssink.wait_send_end();
    // The middle thread writes seen_from_sender without a lock; joining it here makes those writes
    // visible before the checks below.
    middle.join();
    sender->engine().sender().join();
    EXPECT_EQ(end["state"], "rejected");
    EXPECT_EQ(end["msg"], "Wrong PIN (or not the receiver you meant)");
    // The receiver counted exactly one wrong guess, the middle's handshake toward it.
    ASSERT_TRUE(test::wait_for([&] { return log_count("yanlis PIN") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(log_count("yanlis PIN"), 1);
    for (const auto& s : seen_from_sender) {
        EXPECT_EQ(s.find("offer"), std::string::npos);
        EXPECT_EQ(s.find("private"), std::string::npos);
        EXPECT_EQ(s.find(PIN), std::string::npos);
    }
    // No prompt was ever raised on the receiver.
    EXPECT_EQ(prompts, 0);
}

TEST_F(Secure, PlainSendersAreMarkedOrRefusedWhenEncryptionIsRequired) {
    const std::string content = "from an older version";
    // Plays a sender without encryption: the PIN in the offer, then the raw content once accepted,
    // then a reply that must report ok.
    auto plain_offer = [&](const std::string& pin) {
        test::RawPeer p(port);
        p.send({{"type", "offer"}, {"pin", pin}, {"name", "old.txt"}, {"size", content.size()}});
        const core::json answer = p.recv();
        if (answer["accept"] == true) {
            p.send_raw(content);
            EXPECT_EQ(p.recv()["ok"], true);
        }
        return answer;
    };
    EXPECT_EQ(plain_offer(PIN)["accept"], true);
    EXPECT_EQ(read_file(inbox / "old.txt"), content);
    ASSERT_EQ(rsink.named("incoming").size(), 1u);
    EXPECT_EQ(rsink.named("incoming")[0].payload["secure"], false);
    EXPECT_TRUE(logged("sifresiz gonderen (unencrypted)"));
    // Waits because the history entry is written after the transfer completes, not when the file
    // lands.
    ASSERT_TRUE(test::wait_for([&] { return history("recv").size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(history("recv")[0]["secure"], false);

    // Only require_encryption is given; the reply holds the full settings, with never_send_plain
    // still false.
    const core::json set = receiver->set_security({{"require_encryption", true}});
    EXPECT_EQ(set, (core::json{{"require_encryption", true}, {"never_send_plain", false}}));
    EXPECT_EQ(receiver->get_security(), set);
    // The settings persist as a file in the app data folder, and below it must be readable and
    // writable by its owner alone.
    ASSERT_TRUE(fs::is_regular_file(core::app_data_dir() / "security.json"));
#ifndef _WIN32  // on Windows the file inherits the protection of the user's own data folder
    struct stat st {};
    ASSERT_EQ(::stat((core::app_data_dir() / "security.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // Refused before the PIN is looked at: neither a right nor a wrong one is tested or counted.
    for (const char* pin : {PIN, "0000"}) {
        const core::json answer = plain_offer(pin);
        EXPECT_EQ(answer["accept"], false);
        EXPECT_EQ(answer["reason"], "Encryption required");
    }
    EXPECT_EQ(log_count("yanlis PIN"), 0);
    write_file(src / "new.txt", "from this version");
    // Encrypted senders are still accepted, bringing incoming to two: the plain one from before
    // and this one.
    EXPECT_EQ(send(src / "new.txt")["state"], "done");
    EXPECT_EQ(rsink.named("incoming").size(), 2u);
}

TEST_F(Secure, NoSilentDowngradeWhereTheReceiverMustEncrypt) {
    write_file(src / "doc.txt", "for the real receiver only");
    struct Case {
        const char* source;
        std::function<void(app::Api&, int stand_in_port)> mark;
        const char* message;
    } cases[] = {
        {"a ?e=1 link", [](app::Api& a, int p) {
             a.parse_conn("vantelo://127.0.0.1:" + std::to_string(p) + "/4321?e=1");
         }, "This receiver did not answer securely. It may be an older version, or someone may be interfering. "
            "Nothing was sent."},
        {"a sec announcement", [](app::Api& a, int p) { a.engine().security().require_encryption_to("127.0.0.1", p); },
         "This receiver did not answer securely. It may be an older version, or someone may be interfering. "
         "Nothing was sent."},
        {"the setting", [](app::Api& a, int) { a.set_security({{"never_send_plain", true}}); },
         "This receiver did not answer securely. It may be an older version, or someone may be interfering. "
         "Nothing was sent."},
        {"an address seen encrypting", nullptr, "This receiver used encryption before; not sending unencrypted"},
        // After the encrypted send above, the device that answered it, now announced elsewhere.
        {"a device seen encrypting", [](app::Api& a, int p) { a.engine().security().target_device("127.0.0.1", p, core::get_device_id()); },
         "This receiver used encryption before; not sending unencrypted"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PlainStandIn> stand_in;
        if (c.mark) {
            stand_in = std::make_unique<PlainStandIn>();
            c.mark(*sender, stand_in->port());
        } else {
            // A real encrypted send through a relay on some port, then a forger on that same port.
            int relay_port = 0;
            {
                test::Relay relay(port);
                relay_port = relay.port();
                ssink.clear();
                sender->send_file((src / "doc.txt").string(), "127.0.0.1", relay_port, PIN);
                ASSERT_EQ(ssink.wait_send_end()["state"], "done");
                sender->engine().sender().join();
            }
            stand_in = std::make_unique<PlainStandIn>(relay_port);
        }
        ssink.clear();
        sender->send_file((src / "doc.txt").string(), "127.0.0.1", stand_in->port(), PIN);
        const core::json end = ssink.wait_send_end();
        sender->engine().sender().join();
        // The send ends in an error and never reaches the question about sending unencrypted,
        // which the plain_peer check below confirms.
        EXPECT_EQ(end["state"], "error") << c.source;
        EXPECT_EQ(end["msg"], c.message) << c.source;
        EXPECT_EQ(end["secure"], false) << c.source;
        const auto seen = stand_in->seen();
        ASSERT_EQ(seen.size(), 1u) << c.source;  // the hello, and nothing after it
        EXPECT_EQ(seen[0].find(PIN), std::string::npos) << c.source;
        EXPECT_EQ(seen[0].find("doc.txt"), std::string::npos) << c.source;
        for (const auto& e : ssink.named("send_status")) EXPECT_NE(e.payload["state"], "plain_peer") << c.source;
        // Resets the setting so "the setting" case does not carry into the cases after it.
        sender->set_security({{"never_send_plain", false}});
    }
}

TEST_F(Secure, APlainReceiverIsAskedAboutAndSentToOnlyOnYes) {
    write_file(src / "note.txt", "plain is fine here");
    for (const bool yes : {false, true}) {
        PlainStandIn stand_in;
        ssink.clear();
        // Answers from another thread: it waits for the plain_peer status, then answers it by its
        // id. A failing ASSERT here only leaves this lambda.
        std::thread answer([&] {
            ASSERT_TRUE(ssink.wait_for([](const std::vector<test::Event>& evs) {
                for (auto& e : evs)
                    if (e.name == "send_status" && e.payload["state"] == "plain_peer") return true;
                return false;
            }));
            for (auto& e : ssink.named("send_status"))
                if (e.payload["state"] == "plain_peer") {
                    EXPECT_EQ(e.payload["msg"], "This receiver does not support encryption. Send unencrypted?");
                    EXPECT_EQ(e.payload["secure"], false);
                    EXPECT_EQ(sender->answer_plain(e.payload["id"], yes)["ok"], true);
                }
        });
        sender->send_file((src / "note.txt").string(), "127.0.0.1", stand_in.port(), PIN);
        const core::json end = ssink.wait_send_end();
        answer.join();
        sender->engine().sender().join();
        const auto seen = stand_in.seen();
        if (!yes) {
            EXPECT_EQ(end["state"], "cancelled");
            EXPECT_EQ(end["msg"], "Cancelled — nothing was sent");
            EXPECT_EQ(seen.size(), 1u);
        } else {
            EXPECT_EQ(end["state"], "done") << end.dump();
            const auto states = send_states();
            EXPECT_NE(std::find(states.begin(), states.end(), "plain"), states.end());
            ASSERT_EQ(seen.size(), 2u);
            // The older receiver's protocol: the PIN in the offer, the content in the clear.
            EXPECT_NE(seen[1].find(R"("pin":"4321")"), std::string::npos);
            EXPECT_NE(seen[1].find("plain is fine here"), std::string::npos);
        }
    }
    // Two sends are recorded, and the yes run, which came second, is expected first: the entries
    // are read newest first.
    const auto sent = history("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["status"], "completed");
    EXPECT_EQ(sent[0]["secure"], false);
    EXPECT_EQ(sent[1]["status"], "cancelled");
}

}  // namespace
