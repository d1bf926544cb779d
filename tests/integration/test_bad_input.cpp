// Malformed or hostile peers: each is logged as a failure of its own connection, nothing lands outside
// the receive folder, and the listener keeps serving the next transfer.
#include <gtest/gtest.h>

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "support/raw_peer.h"

namespace fs = std::filesystem;
using test::write_file;

namespace {

class BadInput : public test::TransferTest {
protected:
    // Every entry under the test's folder that is not in the receive folder or the sources.
    std::vector<fs::path> strays() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(tmp.path())) {
            auto n = e.path().filename();
            if (n != "inbox" && n != "src" && n != "config") out.push_back(e.path());
        }
        return out;
    }
    bool logged_failure(const std::string& needle) {
        return rsink.wait_for([&](const std::vector<test::Event>& evs) {
            for (auto& e : evs)
                if (e.name == "log") {
                    auto msg = e.payload["msg"].get<std::string>();
                    if (msg.find(" · HATA: ") != std::string::npos && msg.find(needle) != std::string::npos)
                        return true;
                }
            return false;
        });
    }
};

TEST_F(BadInput, MalformedFramesFailOnlyTheirConnection) {
    struct Case {
        const char* what;
        std::function<void(test::RawPeer&)> act;
        const char* log_part;
    };
    const std::vector<Case> cases = {
        {"closes at once", [](test::RawPeer&) {}, "Baglanti kesildi"},
        {"empty frame", [](test::RawPeer& p) { p.send_frame(""); }, "parse error"},
        {"not JSON", [](test::RawPeer& p) { p.send_frame("hello"); }, "parse error"},
        {"invalid UTF-8", [](test::RawPeer& p) { p.send_frame("{\"type\":\"offer\",\"name\":\"\xff\xfe\"}"); },
         "invalid"},
        {"oversized length", [](test::RawPeer& p) { p.send_frame("", 0xFFFFFFF0LL); }, "Message too large"},
        {"size is text", [](test::RawPeer& p) { p.send({{"type", "offer"}, {"pin", PIN}, {"name", "a"}, {"size", "lots"}}); },
         "invalid value for 'size'"},
        {"entry not an object",
         [](test::RawPeer& p) {
             p.send({{"type", "offer"}, {"pin", PIN}, {"root", "r"}, {"count", 1}, {"total", 1}, {"files", {"x"}}});
         },
         "not an object"},
        {"files not a list",
         [](test::RawPeer& p) { p.send({{"type", "offer"}, {"pin", PIN}, {"files", 5}}); }, "not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rsink.clear();
        {
            test::RawPeer peer(port);
            c.act(peer);
            peer.close();
        }
        EXPECT_TRUE(logged_failure(c.log_part)) << (rsink.logs().empty() ? "" : rsink.logs().back());
    }
    EXPECT_EQ(prompts, 0);
    write_file(src / "after.txt", "still works");
    EXPECT_EQ(send(src / "after.txt")["state"], "done");
    EXPECT_EQ(test::read_file(inbox / "after.txt"), "still works");
}

TEST_F(BadInput, HostileNamesStayInsideTheReceiveFolder) {
    const std::vector<std::pair<std::string, std::string>> rels = {
        {"../../escape.txt", "escape.txt"},       {"/etc/passwd", "etc/passwd"},
        {"C:\\Windows\\x.dll", "C_/Windows/x.dll"}, {"..\\..\\back.txt", "back.txt"},
        {"./a/../b.txt", "a/b.txt"},              {"...", "..."},
    };
    core::json files = core::json::array();
    for (auto& [rel, _] : rels) files.push_back({{"rel", rel}, {"size", 1}, {"tid", "../../" + rel}});
    test::RawPeer peer(port);
    peer.send({{"type", "offer"}, {"pin", PIN}, {"root", "../../evil"}, {"is_folder", true},
               {"count", rels.size()}, {"total", rels.size()}, {"files", files}});
    const core::json resp = peer.recv();
    ASSERT_EQ(resp["accept"], true) << resp.dump();
    for (auto& [rel, _] : rels) {
        peer.send({{"type", "file"}, {"tid", "../../" + rel}, {"size", 1}});
        peer.send_raw("x");
    }
    EXPECT_EQ(peer.recv(), (core::json{{"type", "done"}, {"ok", true}}));
    rsink.wait_event("recv_done");
    const fs::path dest = inbox / "evil";
    for (auto& [_, expected] : rels) EXPECT_TRUE(fs::is_regular_file(dest / expected)) << expected;
    EXPECT_TRUE(strays().empty());
}

TEST_F(BadInput, UnlistedHeaderBecomesAnExtraFileInsideTheFolder) {
    test::RawPeer peer(port);
    peer.send({{"type", "offer"}, {"pin", PIN}, {"root", "F"}, {"is_folder", true}, {"count", 2}, {"total", 4},
               {"files", {{{"rel", "a"}, {"size", 2}, {"tid", "t1"}}, {{"rel", "b"}, {"size", 2}, {"tid", "t2"}}}}});
    ASSERT_EQ(peer.recv()["accept"], true);
    peer.send({{"type", "file"}, {"tid", "t1"}, {"size", 2}});
    peer.send_raw("aa");
    peer.send({{"type", "file"}, {"tid", "../x/y"}, {"size", 2}});
    peer.send_raw("zz");
    EXPECT_EQ(peer.recv()["ok"], true);
    EXPECT_EQ(test::read_file(inbox / "F/a"), "aa");
    EXPECT_EQ(test::read_file(inbox / "F/ekstra-y"), "zz");
}

TEST_F(BadInput, InvalidOffersAreRefused) {
    struct Case {
        core::json offer;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{{"type", "hello"}}, "Invalid"},
        {{{"type", "offer"}, {"pin", PIN}, {"files", core::json::array()}}, "Bos"},
        {{{"type", "offer"}, {"pin", PIN}, {"files", nullptr}}, "Bos"},
        {{{"type", "offer"}, {"pin", PIN}, {"count", 3}, {"total", 1}, {"files", {{{"rel", "a"}, {"size", 1}}}}},
         "Invalid"},
    };
    for (auto& c : cases) {
        test::RawPeer peer(port);
        peer.send(c.offer);
        EXPECT_EQ(peer.recv(), (core::json{{"type", "response"}, {"accept", false}, {"reason", c.reason}}))
            << c.offer.dump();
        EXPECT_TRUE(peer.closed_by_peer());
    }
    EXPECT_EQ(prompts, 0);
}

TEST_F(BadInput, SilentConnectionsTimeOutAndDoNotBlockTransfers) {
    receiver->set_idle_timeout(std::chrono::milliseconds(300));
    {
        test::RawPeer silent(port);
        EXPECT_TRUE(silent.closed_by_peer());
    }
    EXPECT_TRUE(logged_failure("zaman asimina ugradi"));

    receiver->set_idle_timeout(std::chrono::minutes(5));
    std::vector<std::unique_ptr<test::RawPeer>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<test::RawPeer>(port));
    write_file(src / "big.bin", test::random_bytes(3 << 20, 9));
    EXPECT_EQ(send(src / "big.bin")["state"], "done");
    EXPECT_EQ(test::read_file(inbox / "big.bin"), test::read_file(src / "big.bin"));
    idle.clear();
}

}  // namespace
