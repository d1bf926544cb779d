// Interrupted transfers resume from the bytes the receiver already holds, in both offer forms.
#include <gtest/gtest.h>

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "support/raw_peer.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

class Resume : public test::TransferTest {
protected:
    // Offers `m` in the batch form by hand, sends the first `cut` bytes of the stream, then hangs up.
    void interrupted_batch(const app::Api::Manifest& m, std::int64_t cut) {
        test::RawPeer peer(port);
        core::json files = core::json::array();
        std::int64_t total = 0;
        for (auto& f : m.files) {
            files.push_back({{"rel", f.rel}, {"size", f.size}, {"tid", f.tid}});
            total += f.size;
        }
        peer.send({{"type", "offer"}, {"v", 2}, {"pin", PIN}, {"root", m.root}, {"is_folder", m.is_folder},
                   {"count", m.files.size()}, {"total", total}, {"files", files}});
        const core::json resp = peer.recv();
        ASSERT_EQ(resp["accept"], true);
        for (auto& f : m.files) {
            if (cut <= 0) break;
            peer.send({{"type", "file"}, {"tid", f.tid}, {"size", f.size}});
            const std::string data = read_file(m.is_folder ? m.base / f.rel : m.base);
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(cut, f.size));
            peer.send_raw(data.substr(0, n));
            cut -= static_cast<std::int64_t>(n);
        }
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
    const auto m = app::Api::_build_manifest(dir);
    interrupted_batch(m, 250000);  // all of a.bin and 50000 bytes of b.bin
    EXPECT_NE(rsink.logs().back().find("HATA: Transfer interrupted (partial kept — resumable)"), std::string::npos);
    EXPECT_FALSE(fs::exists(inbox / "Photos"));  // nothing is moved into place half-done
    ASSERT_EQ(prompts, 1);

    rsink.clear();
    const core::json end = send(dir);
    ASSERT_EQ(end["state"], "done") << end.dump();
    EXPECT_EQ(prompts, 1);  // the resume asked nobody
    EXPECT_EQ(test::tree(inbox / "Photos"), test::tree(dir));
    const auto logs = rsink.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Photos · 3 dosya · RESUMING"), logs.end());
    // Progress starts at the held bytes, and speed counts only new bytes.
    const auto first = ssink.named("send_progress").front().payload;
    EXPECT_EQ(first["done"], 250000);
    EXPECT_EQ(first["speed"], 0.0);
    EXPECT_EQ(first["pct"], 250000 * 100 / 351000);
    // No staging folder is left.
    for (auto& e : fs::directory_iterator(inbox)) EXPECT_EQ(e.path().filename(), "Photos");
}

TEST_F(Resume, PartialLongerThanTheFileStartsOverWithAPrompt) {
    write_file(src / "x.bin", test::random_bytes(5000, 4));
    const auto m = app::Api::_build_manifest(src / "x.bin");
    const fs::path staging = inbox / core::staging_folder_name("x.bin", 5000, 1);
    write_file(staging / "x.bin", std::string(9000, 'z'));
    ASSERT_EQ(send(src / "x.bin")["state"], "done");
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(read_file(inbox / "x.bin"), read_file(src / "x.bin"));
}

TEST_F(Resume, SingleFileFormResumesByTransferId) {
    const std::string data = test::random_bytes(300000, 5);
    const std::string tid = core::transfer_id("video.mp4", 300000);
    {
        test::RawPeer peer(port);
        peer.send({{"type", "offer"}, {"name", "video.mp4"}, {"size", 300000}, {"pin", PIN}, {"tid", tid}});
        const core::json resp = peer.recv();
        ASSERT_EQ(resp, (core::json{{"type", "response"}, {"accept", true}, {"have", 0}}));
        peer.send_raw(data.substr(0, 100000));
    }
    ASSERT_TRUE(rsink.wait_for([&](const std::vector<test::Event>& evs) {
        return !evs.empty() && evs.back().name == "log" &&
               evs.back().payload["msg"].get<std::string>().find("HATA") != std::string::npos;
    }));
    EXPECT_EQ(fs::file_size(core::part_path(inbox, tid)), 100000u);

    test::RawPeer again(port);
    again.send({{"type", "offer"}, {"name", "video.mp4"}, {"size", 300000}, {"pin", PIN}, {"tid", tid}});
    EXPECT_EQ(again.recv()["have"], 100000);
    again.send_raw(data.substr(100000));
    EXPECT_EQ(again.recv(), (core::json{{"type", "done"}, {"ok", true}}));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(read_file(inbox / "video.mp4"), data);
    EXPECT_FALSE(fs::exists(core::part_path(inbox, tid)));
    rsink.wait_event("recv_done");
    EXPECT_EQ(rsink.named("recv_progress").back().payload["done"], 300000);
}

TEST_F(Resume, SenderTakesHaveAsReportedAndSendsHeadersForCompleteFiles) {
    // A fake receiver that claims odd offsets: negative, too large, and complete.
    auto listener = std::make_shared<net::Listener>(net::Listener::open("127.0.0.1", 0, 5));
    const int fake_port = listener->port();
    write_file(src / "d/a", "AAAA");
    write_file(src / "d/b", "BBBB");
    write_file(src / "d/c", "CCCC");
    const auto m = app::Api::_build_manifest(src / "d");
    std::string stream;
    std::thread fake([&] {
        net::Socket s = listener->accept();
        const core::json offer = core::recv_json(s);
        core::json have = {{m.files[0].tid, -5}, {m.files[1].tid, 99}, {m.files[2].tid, 4}};
        core::send_json(s, {{"type", "response"}, {"accept", true}, {"have", have}});
        for (int i = 0; i < 3; ++i) {
            const core::json h = core::recv_json(s);
            stream += h["tid"].get<std::string>() + ":";
            const auto need = h["tid"] == m.files[2].tid ? 0 : h["size"].get<std::size_t>();
            stream += core::recv_exact(s, need) + ";";
        }
        core::send_json(s, {{"type", "done"}, {"ok", true}});
    });
    ssink.clear();
    sender->send_file((src / "d").string(), "127.0.0.1", fake_port, "1");
    EXPECT_EQ(ssink.wait_send_end()["state"], "done");
    fake.join();
    EXPECT_EQ(stream, m.files[0].tid + ":AAAA;" + m.files[1].tid + ":BBBB;" + m.files[2].tid + ":;");
}

}  // namespace
