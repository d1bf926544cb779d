// A real `vantelo receive` under a low descriptor limit (256), crowded on its peer and phone ports by
// hundreds of idle and half-sent connections from many loopback addresses: a normal transfer and a
// phone upload still complete while the crowd is there, its memory stays bounded, and it serves
// again once the crowd has gone. The binary's path is the first argument after gtest's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "app/api.h"
#include "core/json.h"
#include "core/wire.h"
#include "net/socket.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string g_binary;
constexpr const char* PIN = "4321";
constexpr int PHONE_PORT = 8770;

int free_port() {
    auto l = net::Listener::open("127.0.0.1", 0, 1);
    return l.port();
}

// `vantelo receive --json` under prlimit (`nofile` descriptors), its JSON lines collected as they come.
class Receiver {
public:
    Receiver(const fs::path& home, const fs::path& folder, int port, int nofile = 256,
             const std::vector<std::string>& extra = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string port_text = std::to_string(port);
        const std::string limit = "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile);
        std::vector<std::string> args = {"prlimit", limit,  "--",  g_binary, "receive", folder.string(),
                                         "--port",  port_text, "--pin", PIN,     "--yes",   "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                             "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("LSAN_OPTIONS=", 0) == 0 || std::string(*e).rfind("ASAN_OPTIONS=", 0) == 0)
                env_text.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "prlimit", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[4096];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                buf.append(chunk, static_cast<std::size_t>(n));
                for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                    std::lock_guard lk(m_);
                    lines_.push_back(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                }
            }
            ::close(fd);
        });
    }
    ~Receiver() {
        stop();
        if (reader_.joinable()) reader_.join();
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The first event line of that name, within the wait.
    std::optional<core::json> event(const std::string& name, std::chrono::milliseconds wait = 30s) {
        std::optional<core::json> found;
        test::wait_for(
            [&] {
                std::lock_guard lk(m_);
                for (const auto& l : lines_) {
                    const auto j = core::json::parse(l, nullptr, false);
                    if (j.is_object() && j.value("event", "") == name) {
                        found = j["payload"];
                        return true;
                    }
                }
                return false;
            },
            wait);
        return found;
    }
    // Whether a line with `text` has come, within the wait.
    bool said(const std::string& text, std::chrono::milliseconds wait = 30s) {
        return test::wait_for(
            [&] {
                std::lock_guard lk(m_);
                for (const auto& l : lines_)
                    if (l.find(text) != std::string::npos) return true;
                return false;
            },
            wait);
    }
    // Peak resident memory of the receiver so far (VmHWM), in bytes.
    std::size_t peak_rss() const {
        // prlimit execs the receiver in its own process, so the pid is the receiver's.
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Hundreds of connections that never finish what they started, from many loopback addresses.
class Crowd {
public:
    void idle_peer(int port, int n, int subnet) { open(port, n, subnet, {}); }
    void half_offers(int port, int n, int subnet) {
        // A length prefix of 60 MiB and the first bytes of an offer.
        open(port, n, subnet, std::string("\x03\xc0\x00\x00{\"type\":\"offer\",\"pin\":\"", 26));
    }
    void idle_phone(int n, int subnet) { open(PHONE_PORT, n, subnet, {}); }
    void half_heads(int n, int subnet) { open(PHONE_PORT, n, subnet, "POST /up?k=x HTTP/1.1\r\nHost: a\r\n"); }
    std::size_t size() const { return socks_.size(); }

private:
    void open(int port, int n, int subnet, const std::string& first_bytes) {
        for (int i = 0; i < n; ++i) {
            const std::string source = "127.0." + std::to_string(subnet) + "." + std::to_string(1 + i % 40);
            try {
                socks_.push_back(net::Socket::connect("127.0.0.1", port, 5s, source));
                if (!first_bytes.empty()) socks_.back().send_all(first_bytes.data(), first_bytes.size());
            } catch (const std::exception&) {
                // Closed at once by the receiver's caps: that is allowed.
            }
        }
    }
    std::vector<net::Socket> socks_;
};

TEST(EdgeLoad, CrowdedReceiverUnderALowDescriptorLimitStillServes) {
    ASSERT_FALSE(g_binary.empty()) << "pass the vantelo binary's path";
    net::raise_descriptor_limit();  // this test's own end needs more than 256
    test::TempDir tmp;
    const fs::path inbox = tmp.path() / "inbox", src = tmp.path() / "src";
    fs::create_directories(inbox);
    fs::create_directories(src);
    const int port = free_port();
    Receiver receiver(tmp.path(), inbox, port);
    const auto ready = receiver.event("phone_ready");
    ASSERT_TRUE(ready) << "the receiver did not start its phone page";
    std::smatch key;
    const std::string url = (*ready)["url"].get<std::string>();
    ASSERT_TRUE(std::regex_search(url, key, std::regex("k=([A-Za-z0-9_-]+)")));

    auto crowd = std::make_unique<Crowd>();
    crowd->idle_peer(port, 300, 10);
    crowd->half_offers(port, 150, 11);
    crowd->idle_phone(150, 12);
    crowd->half_heads(60, 13);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(receiver.running());

    // An honest sender and an honest phone get through while the crowd is still there.
    auto send = [&](const std::string& name) {
        test::write_file(src / name, test::random_bytes(8 << 20, 5));
        test::RecordingSink ssink;
        app::Api sender(&ssink);
        sender.send_file((src / name).string(), "127.0.0.1", port, PIN);
        const core::json end = ssink.wait_send_end(60s);
        EXPECT_EQ(end["state"], "done") << name << end.dump();
        sender.engine().sender().join();
        EXPECT_TRUE(test::read_file(inbox / name) == test::read_file(src / name)) << name << " differs";
    };
    send("movie.bin");
    const std::string photo = test::random_bytes(300000, 6);
    const auto up = test::raw_request(PHONE_PORT, "POST /up?k=" + key[1].str() + "&name=photo.jpg HTTP/1.0\r\n"
                                                  "Content-Length: " + std::to_string(photo.size()) + "\r\n\r\n" + photo);
    EXPECT_EQ(up.status, 200);
    EXPECT_TRUE(test::read_file(inbox / "photo.jpg") == photo) << "photo differs";

    // Memory stays bounded: far below what the crowd's announced lengths alone would take
    // (150 × 60 MiB), with room for the sanitizers of the test build.
    std::printf("crowd of %zu connections held open; receiver peak RSS %zu MiB\n", crowd->size(),
                receiver.peak_rss() >> 20);
    EXPECT_LT(receiver.peak_rss(), std::size_t(400) << 20);
    EXPECT_TRUE(receiver.running());

    // Once the crowd has gone, the receiver serves as before.
    crowd.reset();
    send("after.bin");
    EXPECT_TRUE(receiver.running());
}

// Small files alternating between two folders (a/f0, b/f1, a/f2 ...) share each folder's
// descriptor while they wait to be written: 40,000 of them complete under a limit of 1,024 (each
// used to hold a descriptor of its own, and the process ran out).
TEST(EdgeLoad, FilesAlternatingBetweenFoldersCompleteUnderALowDescriptorLimit) {
    ASSERT_FALSE(g_binary.empty()) << "pass the vantelo binary's path";
    constexpr int FILES = 40000;
    test::TempDir tmp;
    const fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(inbox);
    const int port = free_port();
    Receiver receiver(tmp.path(), inbox, port, 1024, {"--no-phone"});
    ASSERT_TRUE(receiver.said("Listening started"));

    std::string offer = std::string(R"({"type":"offer","pin":")") + PIN +
                        R"(","root":"alt","is_folder":true,"total":0,"count":)" + std::to_string(FILES) + R"(,"files":[)";
    std::string headers;
    for (int i = 0; i < FILES; ++i) {
        const std::string n = std::to_string(i);
        offer += (i ? "," : "") + std::string(R"({"rel":")") + (i % 2 ? "b" : "a") + "/f" + n + R"(","size":0,"tid":"t)" + n + R"("})";
        headers += core::frame_of(R"({"type":"file","tid":"t)" + n + R"(","size":0})");
    }
    offer += "]}";
    net::Socket peer = net::Socket::connect("127.0.0.1", port, 5s);
    peer.set_idle_timeout(120s);
    core::send_frame(peer, offer);
    ASSERT_EQ(core::recv_json(peer, core::MAX_MESSAGE, core::RESPONSE_LIMITS)["accept"], true);
    peer.send_all(headers.data(), headers.size());
    EXPECT_EQ(core::recv_json(peer), (core::json{{"type", "done"}, {"ok", true}}));
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(inbox / "alt")) files += e.is_regular_file();
    EXPECT_EQ(files, std::size_t(FILES));
    EXPECT_TRUE(receiver.running());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_binary = argv[1];
    return RUN_ALL_TESTS();
}
