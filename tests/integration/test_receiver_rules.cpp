// The receiver's rules around prompts, PINs, concurrent offers, disk space and listening.
#include <gtest/gtest.h>

#include <thread>

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "platform/paths.h"
#include "support/raw_peer.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using test::write_file;

namespace {

class ReceiverRules : public test::TransferTest {
protected:
    core::json single_offer(const std::string& name, std::int64_t size, const std::string& pin = PIN) {
        return {{"type", "offer"}, {"name", name}, {"size", size}, {"pin", pin}, {"tid", core::transfer_id(name, size)}};
    }
};

TEST_F(ReceiverRules, WrongPinsAreThrottledPerAddress) {
    for (int i = 0; i < 5; ++i) {
        test::RawPeer p(port);
        p.send(single_offer("a", 1, "0000"));
        EXPECT_EQ(p.recv()["reason"], "Wrong PIN");
    }
    // The right PIN is now refused too, without being compared, until the minute has passed.
    test::RawPeer p(port);
    p.send(single_offer("a", 1));
    EXPECT_EQ(p.recv()["reason"], "Wrong PIN");
    EXPECT_EQ(prompts, 0);
    size_t wrong_logs = 0;
    for (auto& l : rsink.logs()) wrong_logs += l.find("127.0.0.1:") == 0 && l.find(" · yanlis PIN") != std::string::npos;
    EXPECT_EQ(wrong_logs, 6u);
}

TEST_F(ReceiverRules, SecondOfferOfTheSameItemIsBusyWhileTheFirstHoldsIt) {
    rsink.on_incoming = [&](const core::json&) { ++prompts; };
    test::RawPeer first(port);
    first.send(single_offer("same.bin", 10));
    ASSERT_TRUE(rsink.wait_event("incoming"));
    // Read from the recorded event: the callback may not have run yet when the wait ends.
    const std::string first_rid = rsink.named("incoming").at(0).payload["rid"].get<std::string>();
    test::RawPeer second(port);
    second.send(single_offer("same.bin", 10));
    EXPECT_EQ(second.recv(), (core::json{{"type", "response"}, {"accept", false}, {"reason", "Busy"}}));
    receiver->answer_incoming(first_rid, true);
    EXPECT_EQ(first.recv()["accept"], true);
    first.send_raw("0123456789");
    EXPECT_EQ(first.recv()["ok"], true);
    EXPECT_EQ(test::read_file(inbox / "same.bin"), "0123456789");
}

TEST_F(ReceiverRules, StopListeningLeavesAnOpenPromptAnswerable) {
    rsink.on_incoming = [](const core::json&) {};
    test::RawPeer peer(port);
    peer.send(single_offer("late.txt", 4));
    ASSERT_TRUE(rsink.wait_event("incoming"));
    // Read from the recorded event: the callback may not have run yet when the wait ends.
    const std::string rid = rsink.named("incoming").at(0).payload["rid"].get<std::string>();
    receiver->stop_listening();
    EXPECT_EQ(rsink.logs().back(), "Listening stopped");
    EXPECT_EQ(receiver->answer_incoming("no-such-rid", true), (core::json{{"ok", true}}));
    receiver->answer_incoming(rid, true);
    EXPECT_EQ(peer.recv()["accept"], true);
    peer.send_raw("late");
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(test::read_file(inbox / "late.txt"), "late");
    EXPECT_THROW(test::RawPeer again(port), net::ConnectError);
}

// A new PIN on the port already listening (as after a retired PIN): the old listener gives the port
// up, the new one takes it at once, and only the new PIN works there.
TEST_F(ReceiverRules, StartingAgainOnTheSamePortTakesItOverWithTheNewPin) {
    const core::json r = receiver->start_listening(inbox.string(), "5555", port);
    ASSERT_EQ(r, (core::json{{"ok", true}, {"port", port}}));
    EXPECT_TRUE(receiver->engine().receiver().state().listening);
    {
        test::RawPeer peer(port);
        peer.send(single_offer("a", 1, PIN));
        EXPECT_EQ(peer.recv()["reason"], "Wrong PIN");
    }
    test::RawPeer peer(port);
    peer.send(single_offer("b", 1, "5555"));
    EXPECT_EQ(peer.recv()["accept"], true);
}

TEST_F(ReceiverRules, NotEnoughSpaceIsRefusedAfterThePrompt) {
    test::RawPeer peer(port);
    const std::int64_t huge = std::int64_t(1) << 60;
    peer.send({{"type", "offer"}, {"pin", PIN}, {"root", "huge"}, {"count", 1}, {"total", huge},
               {"files", {{{"rel", "huge"}, {"size", huge}}}}});
    EXPECT_EQ(peer.recv()["reason"], "Not enough disk space");
    const auto inc = rsink.named("incoming").at(0).payload;
    EXPECT_EQ(inc["fits"], false);
    EXPECT_EQ(inc["size_h"], "1048576.0 TB");
    EXPECT_EQ(prompts, 1);
}

TEST_F(ReceiverRules, StartingAgainReplacesTheListener) {
    const int old_port = port;
    const core::json r = receiver->start_listening(inbox.string(), "5555", 0);
    ASSERT_EQ(r["ok"], true);
    // The old listener stops taking connections: at once on POSIX, within an accept's wait on Windows
    // (where a listening socket goes only when its accept thread has seen it closed).
    auto refused = [old_port] {
        try {
            test::RawPeer old(old_port);
            return false;
        } catch (const net::ConnectError&) {
            return true;
        }
    };
    EXPECT_TRUE(test::wait_for(refused, std::chrono::seconds(5))) << "the old listener still takes connections";
    test::RawPeer peer(r["port"].get<int>());
    peer.send(single_offer("a", 1, "5555"));
    EXPECT_EQ(peer.recv()["accept"], true);

    EXPECT_EQ(receiver->start_listening((inbox / "missing").string(), "1", 0)["error"], "Gecerli bir hedef klasor sec");
    EXPECT_EQ(receiver->start_listening(inbox.string(), "1", "x1")["error"], "Port must be a number");
    EXPECT_EQ(rsink.logs().front(), "Listening started · port " + std::to_string(old_port) + " · PIN 4321");
}

TEST_F(ReceiverRules, ShrunkFileAndMissingConfirmationFailTheSend) {
    // The file shrinks while the receiver's user is deciding.
    write_file(src / "shrinks.bin", std::string(100000, 's'));
    rsink.on_incoming = [&](const core::json& p) {
        fs::resize_file(src / "shrinks.bin", 10);
        receiver->answer_incoming(p["rid"], true);
    };
    core::json end = send(src / "shrinks.bin");
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["msg"], "File changed while sending: shrinks.bin");

    // A receiver that answers the stream with a closing message that is not ok.
    auto listener = std::make_shared<net::Listener>(net::Listener::open("127.0.0.1", 0, 5));
    std::thread fake([&] {
        net::Socket s = listener->accept();
        test::accept_secure(s, "1");
        const core::json offer = core::recv_json(s);
        core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
        core::recv_json(s);
        core::recv_exact(s, 10);
        core::send_json(s, {{"type", "done"}, {"ok", false}});
    });
    ssink.clear();
    sender->send_file((src / "shrinks.bin").string(), "127.0.0.1", listener->port(), "1");
    end = ssink.wait_send_end();
    fake.join();
    sender->engine().sender().join();
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["msg"], "The receiver did not confirm the transfer");
    const auto sent = history("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["status"], "failed");
    EXPECT_EQ(sent[1]["status"], "failed");
    EXPECT_TRUE(ssink.named("send_done").empty());
}

// A stranger's name reaches the prompt on one line, with the characters that reorder or hide text
// shown as escapes, and is stored with its control characters replaced (both offer forms).
TEST_F(ReceiverRules, NamesArePromptedOnOneLineAndStoredWithoutControls) {
    struct Case {
        const char* what;
        std::string name, shown, stored;
    } cases[] = {
        {"lines that forge the prompt", "a\nSize: 1 B\nFree: 1 TB\r\nb.txt", "a_Size_ 1 B_Free_ 1 TB__b.txt",
         "a_Size_ 1 B_Free_ 1 TB__b.txt"},
        {"an extension reversed", "invoice\u202efdp.exe", "invoice\\u202efdp.exe", "invoice\u202efdp.exe"},
        {"zero-width and separators", "Off\u200bice\u2028\u2066x.txt", "Off\\u200bice\\u2028\\u2066x.txt",
         "Off\u200bice\u2028\u2066x.txt"},
        {"C1 controls", "nel\xc2\x85" "csi\xc2\x9b" "x", "nel_csi_x", "nel_csi_x"},
    };
    for (const auto& c : cases) {
        test::RawPeer peer(port);
        peer.send(single_offer(c.name, 2));
        ASSERT_EQ(peer.recv()["accept"], true) << c.what;
        peer.send_raw("ok");
        EXPECT_EQ(peer.recv()["ok"], true) << c.what;
        EXPECT_EQ(rsink.named("incoming").back().payload["name"], c.shown) << c.what;
        EXPECT_EQ(test::read_file(inbox / platform::path_from_utf8(c.stored)), "ok") << c.what;
    }
    // A folder: its label in the prompt, and every stored part of its paths.
    test::RawPeer peer(port);
    peer.send({{"type", "offer"}, {"pin", PIN}, {"root", "Ph\u202eotos"}, {"is_folder", true}, {"count", 1}, {"total", 2},
               {"files", {{{"rel", "sub\x1b[2J/a\nb.txt"}, {"size", 2}, {"tid", "t"}}}}});
    ASSERT_EQ(peer.recv()["accept"], true);
    peer.send({{"type", "file"}, {"tid", "t"}, {"size", 2}});
    peer.send_raw("ok");
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(rsink.named("incoming").back().payload["name"], "Ph\\u202eotos · 1 dosya");
    EXPECT_EQ(test::read_file(inbox / platform::path_from_utf8("Ph\u202eotos/sub_[2J/a_b.txt")), "ok");
}

}  // namespace
