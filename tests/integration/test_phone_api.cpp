// The phone side of Api: the phone server follows listening, uploads land in the history before the
// page hears of them, the phone's page log, and the remote link through a stand-in cloudflared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <mutex>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "app/api.h"
#include "core/addresses.h"
#include "core/constants.h"
#include "phone_upload/access_key.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/tool_script.h"
#include "support/wait.h"
#include "vantelo/settings.h"

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

namespace {

// Remote URLs that the tool scripts print, and the ones the tests expect back, are both built on
// this domain, so the host part always matches what the app is set up for.
const std::string LINK_DOMAIN = settings::TUNNEL_DOMAIN;
// The exact error text `phone_tunnel_start` returns both when no tool program exists and when the
// tool ends before printing an address.
const std::string TOOL_MISSING = "cloudflared not found - remote link is unavailable in this install";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// stream yields no characters.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts newline characters, so a last line without one is not counted. Every start of the tool
// script appends "pid\n" to `runs`, so on that file the count equals the number of tool starts.
std::size_t line_count(const fs::path& p) {
    const auto text = read_file(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using test::wait_for;

// Each test gets its own temporary folder holding the data home, the inbox, the tool script and
// its `runs` file, and a fresh Api reporting to a recording sink.
class PhoneApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the data home into the temp folder. The tests later read phone_key.txt and
        // phone_log.txt back from beneath tmp/config.
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        inbox = tmp.path() / "inbox";
        fs::create_directories(inbox);
        api = std::make_unique<app::Api>(&sink);
        // Port 0 lets the system pick a free port; `listen()` recovers the real one from the phone
        // URL.
        api->engine().phone().set_port(0);
        // The finder reports the tool only once `write_tool` has created the script. Before that
        // it returns nullopt, which a start answers with TOOL_MISSING.
        api->engine().phone().set_tunnel_finder([this]() -> std::optional<std::string> {
            const fs::path program = test::tool_program(tool);
            if (!fs::exists(program)) return std::nullopt;
            return platform::utf8_of(program);
        });
    }
    // Destroys the Api, and anything it still runs, while every other member of the fixture is
    // still alive.
    void TearDown() override { api.reset(); }

    // Starts receive mode with PIN 4321 on a system-chosen port, waits up to 5 s for
    // `phone_ready`, then takes the phone server's port from the latest URL.
    void listen() {
        const json r = api->start_listening(inbox.string(), "4321", 0);
        ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
        ASSERT_TRUE(sink.wait_event("phone_ready", 5s));
        const std::string url = sink.named("phone_ready").back().payload["url"];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(:(\d+)/\?k=)")));
        phone_port = std::stoi(m[1]);
    }

    // The stand-in cloudflared: appends a line to `runs` for every start, then runs `body`.
    void write_tool(const std::string& body) {
        // `$$` is the shell's own pid. Scripts that end with `exec sleep` keep that pid, so the
        // pid recorded here names the process still running.
        test::write_tool_script(tool, "echo $$ >> '" + platform::utf8_of(runs) + "'\n" + body + "\n");
    }
    // Parses the last non-empty line of `runs`. For "101\n202\n", `end` is 6 and the newline
    // before it is at 3, so parsing starts at 4 and gives 202. With a single line, `rfind` finds
    // nothing and parsing starts at 0.
    int last_tool_pid() {
        const auto text = read_file(runs);
        const auto end = text.find_last_not_of('\n');
        const auto start = text.rfind('\n', end);
        return std::stoi(text.substr(start == std::string::npos ? 0 : start + 1));
    }

    // The key is read when the call is made, so after a new link the request carries the new key.
    // `query` is appended straight after the key and must begin with "&".
    test::RawAnswer upload(const std::string& query, const std::string& body) {
        return test::raw_request(phone_port, "POST /up?k=" + phone_upload::ACCESS_KEY() + query +
                                                 " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body);
    }

    // Event names in recorded order, so tests can compare the positions of events.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : sink.events()) out.push_back(e.name);
        return out;
    }

    // Declared before `tool` and `runs`, whose initializers use its path: members are initialized
    // in declaration order.
    test::TempDir tmp;
    fs::path inbox;
    fs::path tool = tmp.path() / "cloudflared";
    fs::path runs = tmp.path() / "runs";
    test::RecordingSink sink;
    std::unique_ptr<app::Api> api;
    // Set by `listen()`.
    int phone_port = 0;
};

TEST_F(PhoneApi, ListeningStartsThePhoneServerOnceWithItsAddressAndQrCode) {
    listen();
    // The first `phone_ready`, sent when the phone server came up.
    const json ready = sink.named("phone_ready").at(0).payload;
    // The URL holds the local address, the chosen port, the current access key and the app
    // version.
    EXPECT_EQ(ready["url"], "http://" + core::get_local_ip() + ":" + std::to_string(phone_port) +
                                "/?k=" + phone_upload::ACCESS_KEY() + "&v=" + core::APP_VERSION);
    const std::string qr = ready["qr"];
    // `rfind` at position 0 tests whether the string starts with the prefix: the QR code is inline
    // SVG.
    EXPECT_EQ(qr.rfind("<svg", 0), 0u);
    EXPECT_NE(qr.find("width=\"100%\" height=\"100%\""), std::string::npos);
    // With the right key the phone page is served.
    EXPECT_EQ(test::raw_request(phone_port, "GET /?k=" + phone_upload::ACCESS_KEY() + " HTTP/1.0\r\n\r\n").status, 200);

    // The phone server comes up before the log line of the listener.
    const auto order = names();
    // `find` returns end() when the name is absent, which gives an index equal to the size.
    const auto ready_at = std::find(order.begin(), order.end(), "phone_ready") - order.begin();
    const auto logs = sink.logs();
    EXPECT_EQ(logs.back().rfind("Listening started", 0), 0u);
    // The first `log` event comes after `phone_ready`.
    EXPECT_LT(ready_at, std::find(order.begin(), order.end(), "log") - order.begin());

    // A second start without a stop finds the phone server running.
    ASSERT_TRUE(api->start_listening(inbox.string(), "4321", 0)["ok"].get<bool>());
    // Still one `phone_ready`: the second start emitted none.
    EXPECT_EQ(sink.named("phone_ready").size(), 1u);
}

// A change of the machine's address reaches the page, with the phone's address and code anew; an
// unchanged or empty answer says nothing.
TEST_F(PhoneApi, TheAddressIsFollowedAfterANetworkChange) {
    // Guards `address`, which the source callback reads on the watcher's thread while the test
    // changes it.
    std::mutex m;
    std::string address = "10.1.1.1";
    api->engine().address().set_source(
        [&] {
            std::lock_guard lk(m);
            return address;
        },
        std::chrono::milliseconds(20));
    listen();
    api->engine().address().watch();
    api->engine().address().watch();  // a second call starts no second watcher
    // The address is still the first answer, so no change is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(sink.named("address_changed").empty());

    auto set_address = [&](const char* next) {
        std::lock_guard lk(m);
        address = next;
    };
    set_address("");  // no network for a moment: nothing to tell
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(sink.named("address_changed").empty());
    // A real change after the empty spell: it is reported once, carrying only the new address.
    set_address("10.2.2.2");
    ASSERT_TRUE(sink.wait_event("address_changed", 5s));
    EXPECT_EQ(sink.named("address_changed").at(0).payload, (json{{"local_ip", "10.2.2.2"}}));
    // Waits for a second `phone_ready`, one from `listen()` and one from the change, carrying the
    // new address.
    ASSERT_TRUE(sink.wait_for([](const std::vector<test::Event>& evs) {
        int ready = 0;
        for (auto& e : evs) ready += e.name == "phone_ready";
        return ready == 2;
    }));
    const json again = sink.named("phone_ready").back().payload;
    EXPECT_EQ(again["url"], "http://10.2.2.2:" + std::to_string(phone_port) + "/?k=" + phone_upload::ACCESS_KEY() +
                                "&v=" + core::APP_VERSION);
    EXPECT_EQ(again["qr"].get<std::string>().rfind("<svg", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sink.named("address_changed").size(), 1u);
}

TEST_F(PhoneApi, ACompletedUploadIsInTheHistoryBeforeThePageHearsOfIt) {
    listen();
    // Cleared so `order` below holds only the upload's events.
    sink.clear();
    // The query names the file and its batch and label. "video bytes" is the 11-byte body checked
    // as the size below.
    ASSERT_EQ(upload("&name=clip.mov&batch=p-abc&label=Dugun", "video bytes").status, 200);
    ASSERT_TRUE(sink.wait_event("phone_done", 5s));

    const auto order = names();
    const auto done_at = std::find(order.begin(), order.end(), "phone_done");
    const auto changed_at = std::find(order.begin(), order.end(), "history_changed");
    ASSERT_NE(changed_at, order.end());
    // `history_changed` precedes `phone_done`, so the page can read the new entry when it hears of
    // the upload.
    EXPECT_LT(changed_at, done_at);
    EXPECT_NE(std::find(order.begin(), order.end(), "phone_progress"), order.end());

    const json done = sink.named("phone_done").at(0).payload;
    EXPECT_EQ(done["path"], (inbox / "clip.mov").string());
    const json hist = api->get_history();
    ASSERT_EQ(hist.size(), 1u);
    const json& e = hist[0];
    EXPECT_EQ(e["dir"], "recv");
    EXPECT_EQ(e["name"], "clip.mov");
    EXPECT_EQ(e["size"], 11);
    EXPECT_EQ(e["endpoint"], "phone");
    EXPECT_EQ(e["status"], "completed");
    EXPECT_EQ(e["path"], (inbox / "clip.mov").string());
    EXPECT_EQ(e["batch"], "p-abc");
    EXPECT_EQ(e["batch_label"], "Dugun");

    // A failed upload reaches the page too, and writes no history.
    test::RawClient c(phone_port);
    c.send("POST /up?k=" + phone_upload::ACCESS_KEY() + "&name=cut.bin HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc");
    c.finish_sending();
    EXPECT_EQ(test::RawAnswer(c.read_all()).status, 500);
    ASSERT_TRUE(sink.wait_event("phone_error", 5s));
    // The page gets the server's own error text for a cut connection.
    EXPECT_EQ(sink.named("phone_error").at(0).payload["error"], "baglanti yarida kesildi");
    // The failed upload added nothing to the single entry from before.
    EXPECT_EQ(api->get_history().size(), 1u);
}

TEST_F(PhoneApi, PageLogLinesGoToTheFileWholeAndToTheLogShortened) {
    listen();
    std::string msg;
    // 400 lowercase letters cycling a to z, so the regex below can match the whole message as
    // [a-z]{400}.
    for (int i = 0; i < 400; ++i) msg += static_cast<char>('a' + i % 26);
    const auto r = test::raw_request(phone_port, "POST /plog?k=" + phone_upload::ACCESS_KEY() +
                                                     " HTTP/1.0\r\nContent-Length: 400\r\n\r\n" + msg);
    ASSERT_EQ(r.status, 200);
    // Waits for a log line carrying the phone prefix. The page log arrives on the server's thread,
    // after the 200 answer.
    ASSERT_TRUE(sink.wait_for(
        [](const std::vector<test::Event>& evs) {
            for (auto& e : evs)
                if (e.name == "log" && e.payload["msg"].get<std::string>().rfind("[PHONE] ", 0) == 0) return true;
            return false;
        },
        5s));
    // The log gets the prefix and only the first 160 characters.
    EXPECT_EQ(sink.logs().back(), "[PHONE] " + msg.substr(0, 160));
    // Page lines surface only as log lines, with no event of their own.
    EXPECT_TRUE(sink.named("phone_log").empty());

    const std::string file = read_file(tmp.path() / "config" / "Murrowick-Quillpath" / "phone_log.txt");
    // One line: an HH:MM:SS time, two spaces, the full message and a newline.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d\d:\d\d:\d\d  [a-z]{400}\n)"))) << file;
    // The 8-character time and 2 spaces put the message at offset 10.
    EXPECT_EQ(file.substr(10, 400), msg);
}

TEST_F(PhoneApi, ANewPhoneLinkShutsTheOldKeyOutOfTheRunningServerAndTheRemoteLink) {
    // The address is printed inside a framed line. The remote URL expected below shows the app
    // takes just the https address from it. `exec sleep` keeps the tool running.
    write_tool("echo 'INF |  https://calm-lake-7." + LINK_DOMAIN + "  |'\nexec sleep 600");
    listen();
    ASSERT_TRUE(api->phone_tunnel_start()["ok"].get<bool>());
    const std::string old_key = phone_upload::ACCESS_KEY();
    ASSERT_EQ(test::raw_request(phone_port, "GET /?k=" + old_key + " HTTP/1.0\r\n\r\n").status, 200);

    // Made while both the phone server and the remote link are open.
    const json r = api->new_phone_link();
    const std::string key = phone_upload::ACCESS_KEY();
    ASSERT_NE(key, old_key);
    EXPECT_EQ(r["ok"], true);
    // Both the server and the open link took the new key without complaint.
    EXPECT_FALSE(r.contains("warning")) << r.dump();
    EXPECT_EQ(r["url"], "http://" + core::get_local_ip() + ":" + std::to_string(phone_port) + "/?k=" + key +
                            "&v=" + core::APP_VERSION);
    EXPECT_EQ(r["qr"].get<std::string>().rfind("<svg", 0), 0u);
    // Same remote host as before, now with the new key.
    EXPECT_EQ(r["remote"], "https://calm-lake-7." + LINK_DOMAIN + "/?k=" + key);
    // Starting again returns the open link instead of running the tool a second time.
    EXPECT_EQ(api->phone_tunnel_start()["url"], r["remote"]);  // the open link, now with the new key

    // The running server now refuses the old key, for the page and for uploads alike, and writes
    // no file for the refused upload.
    EXPECT_EQ(test::raw_request(phone_port, "GET /?k=" + old_key + " HTTP/1.0\r\n\r\n").status, 403);
    EXPECT_EQ(test::raw_request(phone_port, "POST /up?k=" + old_key +
                                                "&name=late.jpg HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")
                  .status,
              403);
    EXPECT_FALSE(fs::exists(inbox / "late.jpg"));
    EXPECT_EQ(test::raw_request(phone_port, "GET /?k=" + key + " HTTP/1.0\r\n\r\n").status, 200);
    // The new key is saved as the file's whole content.
    EXPECT_EQ(read_file(tmp.path() / "config" / "Murrowick-Quillpath" / "phone_key.txt"), key);
}

TEST_F(PhoneApi, ANewPhoneLinkWhileNotListeningIsTheLinkOfTheNextStart) {
    // With no server running there is nothing to report but success.
    const json r = api->new_phone_link();
    EXPECT_EQ(r, json({{"ok", true}}));
    listen();
    const std::string url = sink.named("phone_ready").back().payload["url"];
    // The "&" after the key makes sure the whole new key appears, not just a prefix of a longer
    // one.
    EXPECT_NE(url.find("/?k=" + phone_upload::ACCESS_KEY() + "&"), std::string::npos) << url;
}

TEST_F(PhoneApi, StoppingClosesTheTunnelThenThePhoneServerThenLogs) {
    write_tool("echo 'INF |  https://calm-lake-7." + LINK_DOMAIN + "  |'\nexec sleep 600");
    listen();
    const json link = api->phone_tunnel_start();
    ASSERT_TRUE(link["ok"].get<bool>()) << link.dump();
    EXPECT_EQ(link["url"], "https://calm-lake-7." + LINK_DOMAIN + "/?k=" + phone_upload::ACCESS_KEY());
    // The pid of the tool now running, which the stop must end.
    const int pid = last_tool_pid();

    // Cleared so `order` holds only the stop's events.
    sink.clear();
    api->stop_listening();
    // Checked right after `stop_listening` returns, so the stop waits for the tool to end.
    EXPECT_FALSE(platform::process_alive(pid));  // the tool has ended (and been reaped)
    // The phone port no longer accepts connections.
    EXPECT_FALSE(test::RawClient(phone_port).connected());
    const auto order = names();
    ASSERT_GE(order.size(), 2u);
    // `phone_off` comes just before the final `log`.
    EXPECT_EQ(order[order.size() - 2], "phone_off");
    EXPECT_EQ(order.back(), "log");
    EXPECT_EQ(sink.logs().back(), "Listening stopped");
    // With receive mode stopped, the remote link cannot be opened.
    EXPECT_EQ(api->phone_tunnel_start()["error"], "Start receive mode first");

    // Listening again serves the same key on a fresh start.
    listen();
    // The sink was cleared, so this counts only the fresh start's `phone_ready`.
    EXPECT_EQ(sink.named("phone_ready").size(), 1u);
}

TEST_F(PhoneApi, StopWithoutAPhoneServerStillSaysPhoneOff) {
    // With the phone server disabled, listening starts without one.
    api->engine().phone().set_enabled(false);
    ASSERT_TRUE(api->start_listening(inbox.string(), "4321", 0)["ok"].get<bool>());
    EXPECT_TRUE(sink.named("phone_ready").empty());
    api->stop_listening();
    // `phone_off` is sent even though no phone server ran.
    EXPECT_EQ(sink.named("phone_off").size(), 1u);
}

TEST_F(PhoneApi, ATakenPhonePortIsOnlyALogLine) {
    listen();
    // A second Api on the same sink, whose phone server asks for the port the first one holds.
    app::Api second(&sink);
    second.engine().phone().set_port(phone_port);
    // Cleared after the second Api is made, so only its start's events are counted.
    sink.clear();
    const json r = second.start_listening(inbox.string(), "4321", 0);
    // Receive mode still starts: the phone failure does not fail the call.
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_TRUE(sink.named("phone_ready").empty());
    const auto logs = sink.logs();
    // Exactly two lines: the phone failure, then the listener's start.
    ASSERT_EQ(logs.size(), 2u);
#ifdef _WIN32
    // Winsock's words: the port in use, or access denied where another socket holds it exclusively
    // (as Wine answers).
    const std::string in_use = platform::socket_error_code(WSAEADDRINUSE).message();
    const std::string denied = platform::socket_error_code(WSAEACCES).message();
    EXPECT_THAT(logs[0], testing::AnyOf("Phone upload could not start: " + in_use,
                                        "Phone upload could not start: " + denied));
#else
    // The system's text for a port already in use.
    EXPECT_EQ(logs[0], "Phone upload could not start: Address already in use");
#endif
    EXPECT_EQ(logs[1].rfind("Listening started", 0), 0u);
    // No phone server came up, so this Api refuses the remote link.
    EXPECT_EQ(second.phone_tunnel_start()["error"], "Start receive mode first");
}

TEST_F(PhoneApi, RemoteLinkIsMadeOnceAndSharedByACallThatArrivesWhileItWaits) {
    // The address appears only once the test says so, so the second call surely arrives meanwhile.
    const auto go = tmp.path() / "go";
    // The script loops every 0.05 s until the file `go` exists and prints its address only then,
    // so the first call is sure to still be waiting.
    write_tool("while [ ! -f '" + platform::utf8_of(go) + "' ]; do sleep 0.05; done\n"
               "echo 'https://shared-link." + LINK_DOMAIN + "'\nexec sleep 600");
    listen();
    auto first = std::async(std::launch::async, [&] { return api->phone_tunnel_start(); });
    // `runs` appears once the first call's tool has started.
    ASSERT_TRUE(wait_for([&] { return fs::exists(runs); }, 10s));
    auto second = std::async(std::launch::async, [&] { return api->phone_tunnel_start(); });
    // Still blocked 300 ms later, waiting on the first call's start.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // it waits for the first
    // Creating `go` lets the script print its address and release both calls.
    std::ofstream(go) << "";
    const json a = first.get(), b = second.get();
    const json expected = {{"ok", true}, {"url", "https://shared-link." + LINK_DOMAIN + "/?k=" + phone_upload::ACCESS_KEY()}};
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    // A call after the link is open gets the same answer.
    EXPECT_EQ(api->phone_tunnel_start(), expected);  // an open link is returned as it stands
    // One line in `runs`: the tool started once for all three calls.
    EXPECT_EQ(line_count(runs), 1u);
}

TEST_F(PhoneApi, FailedStartsReachThePageInItsWordsAndTheNextCallStartsAfresh) {
    listen();
    // No script exists yet, so the finder returns nullopt.
    EXPECT_EQ(api->phone_tunnel_start(), (json{{"ok", false}, {"error", TOOL_MISSING}}));  // no tool

    // The tool writes to stderr and exits with status 1, printing no address; the page still gets
    // TOOL_MISSING.
    write_tool("echo 'ERR no network' >&2\nexit 1");
    EXPECT_EQ(api->phone_tunnel_start(), (json{{"ok", false}, {"error", TOOL_MISSING}}));  // ended at once
    // A failed start leaves nothing behind, so this call runs the tool again, which `runs`
    // confirms below.
    EXPECT_EQ(api->phone_tunnel_start()["error"], TOOL_MISSING);
    EXPECT_EQ(line_count(runs), 2u);

    // Replacing the script with one that prints an address lets the next start succeed.
    write_tool("echo 'https://second-try." + LINK_DOMAIN + "'\nexec sleep 600");
    EXPECT_TRUE(api->phone_tunnel_start()["ok"].get<bool>());
    EXPECT_EQ(api->phone_tunnel_stop(), (json{{"ok", true}}));
    // Stopping a link that is already closed still answers ok.
    EXPECT_EQ(api->phone_tunnel_stop(), (json{{"ok", true}}));
}

TEST_F(PhoneApi, ClosingTheLinkWhileItWaitsEndsTheWaitAndTheTool) {
    // The script prints no address, so the start stays waiting until the link is closed.
    write_tool("echo 'INF starting'\nexec sleep 600");
    listen();
    auto pending = std::async(std::launch::async, [&] { return api->phone_tunnel_start(); });
    // The tool has started and recorded its pid.
    ASSERT_TRUE(wait_for([&] { return line_count(runs) == 1; }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    api->phone_tunnel_stop();
    const json r = pending.get();
    // The stop ends the wait promptly rather than letting it run on.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "Remote link closed"}}));
    // The tool process has been ended as well.
    EXPECT_FALSE(platform::process_alive(last_tool_pid()));
}

TEST_F(PhoneApi, AStartThatThrowsFailsThatCallOnlyAndLaterStartsWork) {
    write_tool("echo 'https://after-the-throw." + LINK_DOMAIN + "'\nexec sleep 600");
    std::atomic<bool> throw_once{true};
    // `exchange` returns true only on the first call, so just the first start throws.
    api->engine().phone().set_tunnel_finder([&]() -> std::optional<std::string> {
        if (throw_once.exchange(false)) throw std::runtime_error("finder broke");
        return platform::utf8_of(test::tool_program(tool));
    });
    listen();
    // The exception's message becomes that call's error.
    EXPECT_EQ(api->phone_tunnel_start(), (json{{"ok", false}, {"error", "finder broke"}}));
    // The throw left no state behind: the next start works.
    EXPECT_TRUE(api->phone_tunnel_start()["ok"].get<bool>());
}

TEST_F(PhoneApi, StoppingListeningDuringAStartLeavesNoLinkOpen) {
    // The script prints no address, so the start is still waiting when listening stops.
    write_tool("echo 'INF starting'\nexec sleep 600");
    listen();
    auto pending = std::async(std::launch::async, [&] { return api->phone_tunnel_start(); });
    ASSERT_TRUE(wait_for([&] { return line_count(runs) == 1; }, 10s));
    api->stop_listening();
    EXPECT_EQ(pending.get()["ok"], false);
    // The tool may take a moment to go, hence a wait of up to 6 s.
    EXPECT_TRUE(wait_for([&] { return !platform::process_alive(last_tool_pid()); }, 6s));
    // With the phone server stopped, no new link can open.
    EXPECT_EQ(api->phone_tunnel_start()["ok"], false);
    // Still one start: the refused call never ran the tool.
    EXPECT_EQ(line_count(runs), 1u);
}

}  // namespace
