// Nothing lost, nothing mixed: claims end when the item is in place, names that clean to the same
// text stay apart, and a prompt whose sender has gone is withdrawn.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "core/wire.h"
#include "net/socket.h"
#include "support/raw_peer.h"

namespace fs = std::filesystem;
using test::write_file;

namespace {

class Integrity : public test::TransferTest {};

TEST_F(Integrity, TheSameItemCanBeSentAgainRightAway) {
    write_file(src / "again.txt", "once more");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(src / "again.txt")["state"], "done") << "round " << i;
    EXPECT_EQ(test::read_file(inbox / "again (2).txt"), "once more");
}

TEST_F(Integrity, NamesThatCleanToTheSameTextStayApartAndResumeTheSameWay) {
    const core::json offer = {{"type", "offer"}, {"pin", PIN}, {"root", "F"}, {"is_folder", true}, {"count", 3},
                              {"total", 6},
                              {"files",
                               {{{"rel", "10:30.txt"}, {"size", 2}, {"tid", "t1"}},
                                {{"rel", "10_30.txt"}, {"size", 2}, {"tid", "t2"}},
                                {{"rel", "10_30.txt "}, {"size", 2}, {"tid", "t3"}}}}};
    {
        // The first connection writes one byte of each file, then breaks off.
        test::RawPeer peer(port);
        peer.send(offer);
        ASSERT_EQ(peer.recv()["accept"], true);
        for (const char* tid : {"t1"}) {
            peer.send({{"type", "file"}, {"tid", tid}, {"size", 2}});
            peer.send_raw("a");
        }
    }
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs)
            if (e.name == "log" && e.payload["msg"].get<std::string>().find("interrupted") != std::string::npos) return true;
        return false;
    }));
    test::RawPeer peer(port);
    peer.send(offer);
    const core::json answer = peer.recv();
    ASSERT_EQ(answer["accept"], true);
    EXPECT_EQ(answer["have"], (core::json{{"t1", 1}, {"t2", 0}, {"t3", 0}}));  // found again where it was
    peer.send({{"type", "file"}, {"tid", "t1"}, {"size", 2}});
    peer.send_raw("a");
    peer.send({{"type", "file"}, {"tid", "t2"}, {"size", 2}});
    peer.send_raw("bb");
    peer.send({{"type", "file"}, {"tid", "t3"}, {"size", 2}});
    peer.send_raw("cc");
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(test::read_file(inbox / "F" / "10_30.txt"), "aa");
    EXPECT_EQ(test::read_file(inbox / "F" / "10_30 (1).txt"), "bb");
    EXPECT_EQ(test::read_file(inbox / "F" / "10_30 (2).txt"), "cc");
}

TEST_F(Integrity, APromptWhoseSenderLeftIsWithdrawnAndFreesTheItem) {
    std::atomic<int> asked{0};
    rsink.on_incoming = [&](const core::json&) { ++asked; };  // nobody answers
    const core::json offer = {{"type", "offer"}, {"pin", PIN}, {"root", "w.txt"}, {"count", 1}, {"total", 1},
                              {"files", {{{"rel", "w.txt"}, {"size", 1}, {"tid", "tw"}}}}};
    {
        test::RawPeer peer(port);
        peer.send(offer);
        ASSERT_TRUE(rsink.wait_event("incoming"));
    }  // the sender gives up
    ASSERT_TRUE(rsink.wait_event("incoming_closed", std::chrono::seconds(5)));
    const auto rid = rsink.named("incoming").at(0).payload["rid"];
    EXPECT_EQ(rsink.named("incoming_closed").at(0).payload["rid"], rid);
    // The item is free again: a new offer gets a new prompt, not "Busy".
    rsink.on_incoming = [this](const core::json& p) { receiver->answer_incoming(p["rid"], true); };
    test::RawPeer again(port);
    again.send(offer);
    EXPECT_EQ(again.recv()["accept"], true);
}

TEST_F(Integrity, RefusedAndDeclinedOffersLeaveNoStagingFolder) {
    accept = false;
    write_file(src / "no.txt", "no");
    EXPECT_EQ(send(src / "no.txt")["state"], "rejected");
    test::RawPeer wrong(port);
    wrong.send({{"type", "offer"}, {"pin", "0000"}, {"root", "x"}, {"count", 1}, {"total", 1},
                {"files", {{{"rel", "x"}, {"size", 1}}}}});
    EXPECT_EQ(wrong.recv()["reason"], "Wrong PIN");
    EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 0);
}

TEST_F(Integrity, EverySendStatusNamesItsSend) {
    write_file(src / "one.txt", "1");
    write_file(src / "two.txt", "2");
    const core::json a = sender->send_file((src / "one.txt").string(), "127.0.0.1", port, PIN);
    const core::json b = sender->send_file((src / "two.txt").string(), "127.0.0.1", port, "0000");
    ASSERT_TRUE(a["id"].is_number() && b["id"].is_number());
    EXPECT_NE(a["id"], b["id"]);
    sender->engine().sender().join();
    std::map<std::string, std::string> last_state_by_name;
    for (const auto& e : ssink.named("send_status")) {
        const auto& p = e.payload;
        ASSERT_TRUE(p.contains("id") && p.contains("name")) << p.dump();
        EXPECT_EQ(p["id"], p["name"] == "one.txt" ? a["id"] : b["id"]) << p.dump();
        last_state_by_name[p["name"].get<std::string>()] = p["state"].get<std::string>();
    }
    EXPECT_EQ(last_state_by_name["one.txt"], "done");
    EXPECT_EQ(last_state_by_name["two.txt"], "rejected");
}

// Cancel on the sending side: a receiver that accepted and then stops reading holds the sender in
// its data; Cancel ends that send only, says so, and the history counts it apart from failures.
TEST_F(Integrity, CancelEndsARunningSendAndIsRecordedAsCancelled) {
    write_file(src / "big.bin", test::random_bytes(48 << 20, 3));
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4, {4, 4});
    std::unique_ptr<net::Socket> held;
    std::thread stalled_receiver([&] {
        held = std::make_unique<net::Socket>(listener.accept());
        test::accept_secure(*held, PIN);
        const core::json offer = core::recv_json(*held, core::MAX_MESSAGE, core::OFFER_LIMITS);
        core::send_json(*held, core::json{{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
    });
    const core::json started = sender->send_file((src / "big.bin").string(), "127.0.0.1", listener.port(), PIN);
    stalled_receiver.join();
    ASSERT_TRUE(ssink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs) if (e.name == "send_progress" && e.payload.value("done", 0) > 0) return true;
        return false;
    }));
    EXPECT_EQ(ssink.named("send_progress").back().payload["id"], started["id"]);
    EXPECT_EQ(sender->cancel_transfer(started["id"])["ok"], true);
    const core::json end = ssink.wait_send_end();
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_EQ(end["id"], started["id"]);
    sender->engine().sender().join();
    EXPECT_EQ(sender->cancel_transfer(started["id"]),
              (core::json{{"ok", false}, {"error", "That transfer has already ended"}}));
    const core::json stats = sender->get_stats();
    EXPECT_EQ(stats["cancelled"], 1);
    EXPECT_EQ(stats["failed"], 0);
    EXPECT_EQ(sender->get_history().at(0)["status"], "cancelled");
}

// Cancel on the receiving side ends that connection only; what arrived stays and the next send of
// the same item resumes from it without asking again.
TEST_F(Integrity, CancelEndsARunningReceiveKeepsItsBytesAndTheNextSendResumes) {
    const std::string data = test::random_bytes(1 << 20, 4);
    write_file(src / "clip.bin", data);
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    const std::string tid = core::transfer_id("clip.bin", size);
    test::RawPeer peer(port);
    peer.send({{"type", "offer"}, {"v", 2}, {"pin", PIN}, {"root", "clip.bin"}, {"is_folder", false}, {"count", 1},
               {"total", size}, {"files", {{{"rel", "clip.bin"}, {"size", size}, {"tid", tid}}}}});
    ASSERT_EQ(peer.recv()["accept"], true);
    peer.send({{"type", "file"}, {"tid", tid}, {"size", size}});
    peer.send_raw(data.substr(0, 300000));
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs) if (e.name == "recv_progress" && e.payload.value("done", 0) == 300000) return true;
        return false;
    }));
    const core::json id = rsink.named("recv_progress").back().payload["id"];
    ASSERT_TRUE(id.is_number());
    EXPECT_EQ(receiver->cancel_transfer(id)["ok"], true);
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs) if (e.name == "recv_end") return true;
        return false;
    }));
    const core::json ended = rsink.named("recv_end").at(0).payload;
    EXPECT_EQ(ended["state"], "cancelled");
    EXPECT_EQ(ended["id"], id);
    EXPECT_EQ(peer.failure_reason(), "cancelled by the receiver");  // the sender is told why
    EXPECT_EQ(receiver->get_history().at(0)["status"], "cancelled");

    const int prompts_before = prompts.load();
    const core::json end = send(src / "clip.bin");
    ASSERT_EQ(end["state"], "done") << end.dump();
    EXPECT_EQ(prompts.load(), prompts_before);  // resumed, so not asked again
    EXPECT_EQ(ssink.named("send_progress").front().payload["done"], 300000);
    EXPECT_EQ(test::read_file(inbox / "clip.bin"), data);
    const core::json done = rsink.named("recv_done").back().payload;
    EXPECT_EQ(done["path"], (inbox / "clip.bin").string());
    EXPECT_TRUE(done["id"].is_number());
}

// Cancel on the receiving side reaches the sender as the receiver's words, not as a broken pipe.
TEST_F(Integrity, TheSenderShowsThatTheReceiverCancelled) {
    write_file(src / "big.bin", std::string(48 << 20, 'b'));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    rsink.on_event = [this, cancelled](const std::string& event, const core::json& p) {
        // On the receive's own thread, at its first progress: the cancel cannot come too late.
        if (event == "recv_progress" && !cancelled->exchange(true)) receiver->cancel_transfer(p["id"]);
    };
    const core::json end = send(src / "big.bin");
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["msg"], "cancelled by the receiver");
}

// Paths that clean to a name another file needs as a folder ("a:b" beside "a_b/c.txt") used to fail
// every attempt with "Is a directory"; the file is numbered instead.
TEST_F(Integrity, AFileWhoseCleanNameIsAFolderIsNumbered) {
    write_file(src / "album" / "a:b", "file");
    write_file(src / "album" / "a_b" / "c.txt", "inside");
    ASSERT_EQ(send(src / "album")["state"], "done");
    EXPECT_EQ(test::tree(inbox / "album"), (std::map<std::string, std::string>{{"a_b (1)", "file"}, {"a_b/c.txt", "inside"}}));
}

// A source rewritten at the same length while it is sent would arrive as a mix of old and new: the
// send fails instead of being reported complete.
TEST_F(Integrity, AFileRewrittenAtTheSameSizeWhileSentFailsTheSend) {
    const fs::path path = src / "big.bin";
    const std::size_t size = 48 << 20;
    write_file(path, std::string(size, 'a'));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    net::Listener listener = net::Listener::open("127.0.0.1", 0, 4, {4, 4});
    std::atomic<bool> rewritten{false};
    std::thread reader([&] {
        net::Socket conn = listener.accept();
        test::accept_secure(conn, PIN);
        core::recv_json(conn, core::MAX_MESSAGE, core::OFFER_LIMITS);
        core::send_json(conn, core::json{{"type", "response"}, {"accept", true}, {"have", core::json::object()}});
        core::recv_json(conn);
        std::size_t got = core::recv_exact(conn, 1 << 20).size();
        // The sender is held by full buffers until the file has been rewritten.
        while (!rewritten) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<char> buf(1 << 16);
        for (std::size_t n = 1; got < size && n > 0; got += n) n = conn.recv_some(buf.data(), std::min(buf.size(), size - got));
        core::send_json(conn, core::json{{"type", "done"}, {"ok", true}});
    });
    sender->send_file(path.string(), "127.0.0.1", listener.port(), PIN);
    EXPECT_TRUE(ssink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs) if (e.name == "send_progress" && e.payload.value("done", 0) > 0) return true;
        return false;
    }));
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::string other(size, 'z');
        f.write(other.data(), static_cast<std::streamsize>(other.size()));
    }
    rewritten = true;
    const core::json end = ssink.wait_send_end();
    reader.join();
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["msg"], "File changed while sending: big.bin");
}

// A receive that fails after it was accepted ends its line with the reason.
TEST_F(Integrity, AReceiveCutOffMidwayIsReportedAsFailed) {
    const std::int64_t size = 100000;
    const std::string tid = core::transfer_id("cut.bin", size);
    {
        test::RawPeer peer(port);
        peer.send({{"type", "offer"}, {"v", 2}, {"pin", PIN}, {"root", "cut.bin"}, {"is_folder", false}, {"count", 1},
                   {"total", size}, {"files", {{{"rel", "cut.bin"}, {"size", size}, {"tid", tid}}}}});
        ASSERT_EQ(peer.recv()["accept"], true);
        peer.send({{"type", "file"}, {"tid", tid}, {"size", size}});
        peer.send_raw(std::string(1000, 'x'));
    }
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        for (auto& e : evs) if (e.name == "recv_end") return true;
        return false;
    }));
    const core::json ended = rsink.named("recv_end").at(0).payload;
    EXPECT_EQ(ended["state"], "error");
    EXPECT_EQ(ended["msg"], "Transfer interrupted (partial kept — resumable)");
    EXPECT_EQ(ended["name"], "cut.bin");
    EXPECT_TRUE(receiver->get_history().empty());
}

}  // namespace
