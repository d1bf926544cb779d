// Interrupted transfers resume from the bytes the receiver already holds, in both offer forms.
#include <gtest/gtest.h>

#include "app/manifest.h"
#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "support/raw_peer.h"
#include "support/staging.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

// Tests run against the fixture's listening receiver and its sender. Each interrupted attempt
// leaves partial data in the inbox for a later offer to resume.
class Resume : public test::TransferTest {
protected:
    // Offers `m` in the batch form by hand, sends the first `cut` bytes of the stream, then hangs up.
    void interrupted_batch(const app::Manifest& m, std::int64_t cut) {
        // Connects to the receiver and performs the handshake the offers below rely on.
        test::RawPeer peer(port);
        core::json files = core::json::array();
        std::int64_t total = 0;
        for (auto& f : m.files) {
            files.push_back({{"rel", f.rel}, {"size", f.size}, {"tid", f.tid}});
            total += f.size;
        }
        // The offer is built from the manifest; `count` and `total` come from its file list.
        peer.send({{"type", "offer"}, {"v", 2}, {"pin", PIN}, {"root", m.root}, {"is_folder", m.is_folder},
                   {"count", m.files.size()}, {"total", total}, {"files", files}});
        const core::json resp = peer.recv();
        ASSERT_EQ(resp["accept"], true);
        for (auto& f : m.files) {
            // Once the cut is spent no more headers are sent. The remaining files are simply never
            // started.
            if (cut <= 0) break;
            peer.send({{"type", "file"}, {"tid", f.tid}, {"size", f.size}});
            // In a folder each file lies at base/rel. For a single file the base is the file
            // itself.
            const std::string data = read_file(m.is_folder ? m.base / f.rel : m.base);
            // With a cut of 250000 and files of 200000, 150000 and 1000 bytes: the first is sent
            // whole, the second gets 50000, and the loop stops before the third.
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(cut, f.size));
            peer.send_raw(data.substr(0, n));
            cut -= static_cast<std::int64_t>(n);
        }
        // Hanging up mid-stream ends the transfer. The wait below holds until the receiver has
        // logged its error line, so the partial is on disk before the test goes on.
        peer.close();
        ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
            for (auto& e : evs)
                if (e.name == "log" && e.payload["msg"].get<std::string>().find("HATA") != std::string::npos)
                    return true;
            return false;
        }));
    }
};

TEST_F(Resume, InterruptedFolderResumesWithoutPromptAndMovesOnlyMissingBytes) {
    const fs::path dir = src / "Photos";
    write_file(dir / "a.bin", test::random_bytes(200000, 1));
    write_file(dir / "sub/b.bin", test::random_bytes(150000, 2));
    write_file(dir / "sub/c.bin", test::random_bytes(1000, 3));
    // Files come out in the order a.bin, sub/b.bin, sub/c.bin, which the cut of 250000 relies on.
    const auto m = app::_build_manifest(dir);
    interrupted_batch(m, 250000);  // all of a.bin and 50000 bytes of b.bin
    EXPECT_NE(rsink.logs().back().find("HATA: Transfer interrupted (partial kept — resumable)"), std::string::npos);
    EXPECT_FALSE(fs::exists(inbox / "Photos"));  // nothing is moved into place half-done
    // The interrupted offer was asked about once.
    ASSERT_EQ(prompts, 1);

    // Cleared so the log lines read below belong to the resume.
    rsink.clear();
    const core::json end = send(dir);
    ASSERT_EQ(end["state"], "done") << end.dump();
    // Still one prompt: the resume was not asked about.
    EXPECT_EQ(prompts, 1);  // the resume asked nobody
    EXPECT_EQ(test::tree(inbox / "Photos"), test::tree(dir));
    const auto logs = rsink.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Photos · 3 dosya · RESUMING"), logs.end());
    // Progress starts at the held bytes, and speed counts only new bytes.
    const auto first = ssink.named("send_progress").front().payload;
    // 250000 bytes were already held. Speed starts at 0 because none of those bytes were moved in
    // this transfer.
    EXPECT_EQ(first["done"], 250000);
    EXPECT_EQ(first["speed"], 0.0);
    // The total is 200000 + 150000 + 1000 = 351000, so the integer percentage is 25000000 / 351000
    // = 71.
    EXPECT_EQ(first["pct"], 250000 * 100 / 351000);
    // No staging folder is left.
    for (auto& e : fs::directory_iterator(inbox)) EXPECT_EQ(e.path().filename(), "Photos");
}

TEST_F(Resume, PartialLongerThanTheFileStartsOverWithAPrompt) {
    write_file(src / "x.bin", test::random_bytes(5000, 4));
    const auto m = app::_build_manifest(src / "x.bin");
    // The staging folder the receiver would use for this single file. Writing 9000 bytes for a
    // 5000-byte file leaves a partial no resume can use.
    const fs::path staging = inbox / test::staging_folder("x.bin", false, 5000, {{"x.bin", 5000}});
    write_file(staging / "x.bin", std::string(9000, 'z'));
    ASSERT_EQ(send(src / "x.bin")["state"], "done");
    // The oversized partial counts as no resume, so the user is asked.
    EXPECT_EQ(prompts, 1);
    // The result equals the source, not the 9000 bytes of 'z'.
    EXPECT_EQ(read_file(inbox / "x.bin"), read_file(src / "x.bin"));
}

TEST_F(Resume, SingleFileFormResumesByNameAndSize) {
    const std::string data = test::random_bytes(300000, 5);
    const std::string tid = core::transfer_id("video.mp4", 300000);
    {
        test::RawPeer peer(port);
        peer.send({{"type", "offer"}, {"name", "video.mp4"}, {"size", 300000}, {"pin", PIN}, {"tid", tid}});
        const core::json resp = peer.recv();
        // A fresh file: nothing held.
        ASSERT_EQ(resp, (core::json{{"type", "response"}, {"accept", true}, {"have", 0}}));
        // The peer hangs up when it leaves the scope, after 100000 of the 300000 bytes.
        peer.send_raw(data.substr(0, 100000));
    }
    // The last event must be the receiver's error log line, so the partial is written before its
    // size is checked.
    ASSERT_TRUE(rsink.wait_for([&](const std::vector<test::Event>& evs) {
        return !evs.empty() && evs.back().name == "log" &&
               evs.back().payload["msg"].get<std::string>().find("HATA") != std::string::npos;
    }));
    // The partial lives at the part path named by the transfer id.
    EXPECT_EQ(fs::file_size(core::part_path(inbox, tid)), 100000u);

    test::RawPeer again(port);
    again.send({{"type", "offer"}, {"name", "video.mp4"}, {"size", 300000}, {"pin", PIN}, {"tid", tid}});
    // The same name, size and id resume from the held 100000 bytes.
    EXPECT_EQ(again.recv()["have"], 100000);
    again.send_raw(data.substr(100000));
    EXPECT_EQ(again.recv(), (core::json{{"type", "done"}, {"ok", true}}));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(read_file(inbox / "video.mp4"), data);
    // The finished file replaced the partial.
    EXPECT_FALSE(fs::exists(core::part_path(inbox, tid)));
    rsink.wait_event("recv_done");
    // The last progress reports the full size, counting the held bytes.
    EXPECT_EQ(rsink.named("recv_progress").back().payload["done"], 300000);
}

// A resume skips the question only for the name and size that the user accepted: an offer naming
// the held partial's transfer id with another name or size is a new offer, asked about, and
// declining it writes nothing.
TEST_F(Resume, SingleFormResumesWithoutAskingOnlyTheAcceptedNameAndSize) {
    const std::string data = test::random_bytes(1000, 8);
    const std::string tid = core::transfer_id("photo.jpg", 1000);  // every offer below names it
    auto offer = [&](const std::string& name, std::int64_t size) {
        return core::json{{"type", "offer"}, {"name", name}, {"size", size}, {"pin", PIN}, {"tid", tid}};
    };
    {
        test::RawPeer peer(port);
        peer.send(offer("photo.jpg", 1000));
        ASSERT_EQ(peer.recv()["have"], 0);
        peer.send_raw(data.substr(0, 400));
    }
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        return !evs.empty() && evs.back().name == "log" &&
               evs.back().payload["msg"].get<std::string>().find("HATA") != std::string::npos;
    }));
    ASSERT_EQ(prompts, 1);
    // The partial is named after the accepted name and size.
    const std::string part = core::single_part_path(inbox, "photo.jpg", 1000).filename().string();
    const std::map<std::string, std::string> held = {{part, data.substr(0, 400)}};
    // The inbox holds just that partial.
    ASSERT_EQ(test::tree(inbox), held);

    // From here the fixture declines every prompt.
    accept = false;
    struct Case {
        const char* what;
        std::string name;
        std::int64_t size;
    } others[] = {{"other name", "run-me.sh", 1000}, {"other size", "photo.jpg", 200000}, {"both", "run-me.sh", 200000}};
    for (const auto& c : others) {
        const int asked = prompts;
        test::RawPeer peer(port);
        peer.send(offer(c.name, c.size));
        EXPECT_EQ(peer.recv()["reason"], "Receiver declined") << c.what;
        // Each variant is a new offer and is asked about.
        EXPECT_EQ(prompts, asked + 1) << c.what;
        const core::json shown = rsink.named("incoming").back().payload;
        EXPECT_EQ(shown["name"], c.name) << c.what;
        EXPECT_EQ(shown["size"], c.size) << c.what;
        // Declining left the partial untouched and wrote nothing else.
        EXPECT_EQ(test::tree(inbox), held) << c.what;
    }

    // Accepted, another name is a file of its own from its first byte; the partial stays as it was.
    accept = true;
    const std::string other = test::random_bytes(1000, 9);
    {
        test::RawPeer peer(port);
        peer.send(offer("run-me.sh", 1000));
        // Accepted under another name, the file starts from byte 0 and ignores the held partial.
        ASSERT_EQ(peer.recv()["have"], 0);
        peer.send_raw(other);
        EXPECT_EQ(peer.recv()["ok"], true);
    }
    // Five prompts: the first offer, three declined variants and this one.
    EXPECT_EQ(prompts, 5);
    EXPECT_EQ(read_file(inbox / "run-me.sh"), other);
    // The partial still holds its 400 bytes.
    EXPECT_EQ(read_file(inbox / part), data.substr(0, 400));

    // The accepted name and size resume without a question, whatever id they come with.
    test::RawPeer peer(port);
    core::json again = offer("photo.jpg", 1000);
    // An id matching nothing held. The resume below is found by name and size alone.
    again["tid"] = "0123456789abcdef";
    peer.send(again);
    // Resumes from the 400 bytes held.
    EXPECT_EQ(peer.recv()["have"], 400);
    peer.send_raw(data.substr(400));
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(prompts, 5);
    EXPECT_EQ(read_file(inbox / "photo.jpg"), data);
    // The finished file replaced the partial.
    EXPECT_FALSE(fs::exists(inbox / part));
}

// The same for batches: only a resend of the very offer accepted (root, kind, total, and every
// file's path and size) resumes without a question.
TEST_F(Resume, BatchResumesWithoutAskingOnlyTheOfferAccepted) {
    const std::string a = test::random_bytes(300, 10), b = test::random_bytes(200, 11);
    // The ids are built from the paths including the root.
    const std::string tid_a = core::transfer_id("Photos/a.jpg", 300), tid_b = core::transfer_id("Photos/b.jpg", 200);
    struct File {
        std::string rel;
        std::int64_t size;
        std::string tid;
    };
    auto offer = [&](const std::string& root, bool is_folder, const std::vector<File>& files) {
        core::json list = core::json::array();
        std::int64_t total = 0;
        for (const auto& f : files) {
            list.push_back({{"rel", f.rel}, {"size", f.size}, {"tid", f.tid}});
            total += f.size;
        }
        return core::json{{"type", "offer"}, {"pin", PIN}, {"root", root}, {"is_folder", is_folder},
                          {"count", files.size()}, {"total", total}, {"files", list}};
    };
    const core::json accepted = offer("Photos", true, {{"a.jpg", 300, tid_a}, {"b.jpg", 200, tid_b}});
    {
        test::RawPeer peer(port);
        peer.send(accepted);
        ASSERT_EQ(peer.recv()["accept"], true);
        // a.jpg is sent whole and b.jpg only 50 of its 200 bytes before the peer hangs up at the
        // end of the scope.
        peer.send({{"type", "file"}, {"tid", tid_a}, {"size", 300}});
        peer.send_raw(a);
        peer.send({{"type", "file"}, {"tid", tid_b}, {"size", 200}});
        peer.send_raw(b.substr(0, 50));
    }
    ASSERT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        return !evs.empty() && evs.back().name == "log" &&
               evs.back().payload["msg"].get<std::string>().find("HATA") != std::string::npos;
    }));
    ASSERT_EQ(prompts, 1);
    const std::map<std::string, std::string> held = test::tree(inbox);
    // Two entries, one for each file held.
    ASSERT_EQ(held.size(), 2u);

    accept = false;
    struct Case {
        const char* what;
        core::json offer;
    } others[] = {
        {"a file renamed", offer("Photos", true, {{"a.jpg", 300, tid_a}, {"run-me.sh", 200, tid_b}})},
        {"sizes moved between files", offer("Photos", true, {{"a.jpg", 200, tid_a}, {"b.jpg", 300, tid_b}})},
        {"a file larger", offer("Photos", true, {{"a.jpg", 300, tid_a}, {"b.jpg", 200000, tid_b}})},
        {"the folder as a file", offer("Photos", false, {{"a.jpg", 300, tid_a}, {"b.jpg", 200, tid_b}})},
        {"another root", offer("Other", true, {{"a.jpg", 300, tid_a}, {"b.jpg", 200, tid_b}})},
    };
    for (const auto& c : others) {
        const int asked = prompts;
        test::RawPeer peer(port);
        peer.send(c.offer);
        // Each variant is declined on being asked, and leaves what is held as it was.
        EXPECT_EQ(peer.recv()["reason"], "Receiver declined") << c.what;
        EXPECT_EQ(prompts, asked + 1) << c.what;
        EXPECT_EQ(test::tree(inbox), held) << c.what;
    }

    // The offer accepted resumes without a question and moves only the missing bytes.
    const int asked = prompts;
    test::RawPeer peer(port);
    peer.send(accepted);
    // The reply reports what is held for each file: all 300 bytes of a.jpg and 50 of b.jpg.
    EXPECT_EQ(peer.recv(), (core::json{{"type", "response"}, {"accept", true}, {"have", {{tid_a, 300}, {tid_b, 50}}}}));
    // a.jpg is complete, so its header is followed by no bytes. b.jpg's header is followed by its
    // remaining 150 bytes.
    peer.send({{"type", "file"}, {"tid", tid_a}, {"size", 300}});
    peer.send({{"type", "file"}, {"tid", tid_b}, {"size", 200}});
    peer.send_raw(b.substr(50));
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(prompts, asked);
    // The tree is now exactly the two complete files.
    EXPECT_EQ(test::tree(inbox), (std::map<std::string, std::string>{{"Photos/a.jpg", a}, {"Photos/b.jpg", b}}));
}

TEST_F(Resume, SenderTakesHaveAsReportedAndSendsHeadersForCompleteFiles) {
    // A fake receiver that claims odd offsets: negative, too large, and complete.
    auto listener = std::make_shared<net::Listener>(net::Listener::open("127.0.0.1", 0, 5));
    // The sender is pointed at this socket instead of the fixture's receiver.
    const int fake_port = listener->port();
    write_file(src / "d/a", "AAAA");
    write_file(src / "d/b", "BBBB");
    write_file(src / "d/c", "CCCC");
    const auto m = app::_build_manifest(src / "d");
    std::string stream;
    std::thread fake([&] {
        net::Socket s = listener->accept();
        test::accept_secure(s, "1");
        const core::json offer = core::recv_json(s);
        // All three files are 4 bytes long. The fake reports -5 for the first, 99 for the second
        // and exactly 4 for the third.
        core::json have = {{m.files[0].tid, -5}, {m.files[1].tid, 99}, {m.files[2].tid, 4}};
        core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", have}});
        for (int i = 0; i < 3; ++i) {
            const core::json h = core::recv_json(s);
            stream += h["tid"].get<std::string>() + ":";
            // The fake reads each header's full size for the first two files and nothing for the
            // third. The expected stream below shows those are the bytes the sender sends.
            const auto need = h["tid"] == m.files[2].tid ? 0 : h["size"].get<std::size_t>();
            stream += core::recv_exact(s, need) + ";";
        }
        core::send_json(s, {{"type", "done"}, {"ok", true}});
    });
    ssink.clear();
    sender->send_file((src / "d").string(), "127.0.0.1", fake_port, "1");
    EXPECT_EQ(ssink.wait_send_end()["state"], "done");
    fake.join();
    // The first two files are sent whole, and the complete one gets only its header.
    EXPECT_EQ(stream, m.files[0].tid + ":AAAA;" + m.files[1].tid + ":BBBB;" + m.files[2].tid + ":;");
}

}  // namespace
