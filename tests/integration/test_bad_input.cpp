// Malformed or hostile peers: each is logged as a failure of its own connection, nothing lands outside
// the receive folder, and the listener keeps serving the next transfer.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "support/memory.h"
#include "support/raw_peer.h"

namespace fs = std::filesystem;
using test::rss_bytes;
using test::write_file;

namespace {

#ifdef _WIN32
// `n` connections to `port` that send nothing, held until this object goes away. Windows sets no
// small limit on a process's sockets, so this process holds them itself.
class IdleCrowd {
public:
    IdleCrowd(int port, int n) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (s == INVALID_SOCKET) return;
            held_.push_back(s);
            ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        ready_ = true;
    }
    ~IdleCrowd() {
        for (const SOCKET s : held_) ::closesocket(s);
    }
    bool ready() const { return ready_; }

private:
    std::vector<SOCKET> held_;
    bool ready_ = false;
};
#else
// `n` connections to `port` that send nothing, held by a forked child until this object goes away.
// The child uses only system calls that are safe after fork in a threaded process.
class IdleCrowd {
public:
    IdleCrowd(int port, int n) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            rlimit r{};
            ::getrlimit(RLIMIT_NOFILE, &r);
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < n; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            }
            char c = 1;
            (void)!::write(from_child[1], &c, 1);
            (void)!::read(to_child[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        release_ = to_child[1];
        char c = 0;
        ready_ = ::read(from_child[0], &c, 1) == 1;
        ::close(from_child[0]);
    }
    ~IdleCrowd() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};
#endif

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
        {"./a/../b.txt", "a/b.txt"},
#ifdef _WIN32
        {"...", "dosya"},  // Windows drops a name's trailing dots, which leaves none of it here
#else
        {"...", "..."},
#endif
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
    receiver->engine().receiver().set_idle_timeout(std::chrono::milliseconds(300));
    {
        test::RawPeer silent(port);
        EXPECT_TRUE(silent.closed_by_peer());
    }
    EXPECT_TRUE(logged_failure("zaman asimina ugradi"));

    receiver->engine().receiver().set_idle_timeout(std::chrono::minutes(5));
#ifndef _WIN32
    // The common descriptor limit of 1,024 for this process; the 1,000 idle connections come from a
    // child process, so that they count against the receiver's caps, not against its descriptors.
    // (Windows has no such limit to set.)
    rlimit old_limit{};
    ::getrlimit(RLIMIT_NOFILE, &old_limit);
    rlimit low = old_limit;
    low.rlim_cur = std::min<rlim_t>(1024, old_limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &low);
#endif
    const std::size_t rss_before = rss_bytes();
    {
        IdleCrowd idle(port, 1000);
        ASSERT_TRUE(idle.ready());
        write_file(src / "big.bin", test::random_bytes(3 << 20, 9));
        EXPECT_EQ(send(src / "big.bin")["state"], "done");
        EXPECT_EQ(test::read_file(inbox / "big.bin"), test::read_file(src / "big.bin"));
        // Bounded by the connection caps, not by the crowd. The sanitizers of the test build keep
        // some state for each of the 1,000 short-lived handler threads, hence the margin.
        const std::size_t rss_after = rss_bytes();
        EXPECT_LT(rss_after - std::min(rss_after, rss_before), std::size_t(192) << 20);
    }
#ifndef _WIN32
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
#endif
}

}  // namespace
