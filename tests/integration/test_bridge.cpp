// The editor bridge as Api runs it: its state from the real history and listener, real HTTP
// requests as the editor's panel makes them, and premiere_status in every state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/api.h"
#include "core/format.h"
#include "core/service.h"
#include "net/http_server.h"
#include "platform/paths.h"
#include "premiere_bridge/premiere_bridge.h"
#include "support/env_var.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

using core::json;
namespace fs = std::filesystem;

namespace test {
namespace {

// Fixture that runs a real Api whose account service, bridge and phone ports all stay on loopback.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pointing the data home at the temp folder keeps history and settings out of the user's
        // real configuration.
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        // The panel contact time is process-wide, so it is reset before each test. Until a later
        // contact the status reports panel "never".
        premiere_bridge::note_panel_contact(0);  // as in a fresh process
        api = std::make_unique<app::Api>(&sink);
        api->engine().account().set_service(core::ServiceClient(svc.base()));  // the history's reports stay on loopback
        // Port 0 lets the system pick a free port; start_bridge reads the actual port back from
        // the status.
        api->engine().bridge().set_port(0);
        api->engine().phone().set_port(0);
    }
    void TearDown() override { api.reset(); }

    int start_bridge() {
        api->engine().bridge().start();
        const json st = api->premiere_status();
        EXPECT_EQ(st["running"], true) << st.dump();
        return st["port"].get<int>();
    }

    // A non-200 answer yields null instead of parsing its body, so a failure shows as a failed
    // comparison rather than a parse exception.
    json get(int port, const std::string& target) {
        const auto a = http_get(port, target);
        EXPECT_EQ(a.status, 200) << target << " " << a.error;
        return a.status == 200 ? json::parse(a.body) : json(nullptr);
    }

    static std::vector<std::string> names(const json& recent) {
        std::vector<std::string> out;
        for (const auto& f : recent["files"]) out.push_back(f["name"].get<std::string>());
        return out;
    }

    TempDir tmp;
    FakeService svc;
    RecordingSink sink;
    std::unique_ptr<app::Api> api;
};

TEST_F(BridgeTest, RecentListsWhatArrivedAndStillExists) {
    const fs::path in = tmp.path() / "inbox";
    write_file(in / "clip.mp4", "0123456789");
    write_file(in / "Trip" / "b.jpg", "bb");
    write_file(in / "Trip" / "a.JPG", "a");
    write_file(in / "Trip" / "day2" / "c.mov", "ccc");
    write_file(in / "IMG_7.heic", "phone");
    write_file(in / "sent.txt", "s");
    write_file(in / "broken.bin", "x");

    // Only completed receives whose file still exists are listed. The sent file, the failed
    // receive and the missing gone.wav are left out.
    api->engine().history()._add_hist("recv", "clip.mp4", 10, "10.0.0.2", "completed", (in / "clip.mp4").string());
    api->engine().history()._add_hist("send", "sent.txt", 1, "10.0.0.3", "completed", (in / "sent.txt").string());
    api->engine().history()._add_hist("recv", "broken.bin", 1, "10.0.0.2", "failed", (in / "broken.bin").string());
    api->engine().history()._add_hist("recv", "gone.wav", 5, "10.0.0.2", "completed", (in / "gone.wav").string());
    // A folder entry with a count of 3 expands into the files inside it, subfolders included.
    api->engine().history()._add_hist("recv", "Trip", 6, "10.0.0.2", "completed", (in / "Trip").string(), true, 3);
    // A phone entry carries its own batch id and label.
    api->engine().history()._add_hist("recv", "IMG_7.heic", 5, "phone", "completed", (in / "IMG_7.heic").string(), false, 1,
                   "b-1f2e", "Dugun");
    const int port = start_bridge();

    const json r = get(port, "/recent");
    ASSERT_EQ(names(r), (std::vector<std::string>{"clip.mp4", "a.JPG", "b.jpg", "c.mov", "IMG_7.heic"}));
    // The six history entries are newest first, so index 5 is clip.mp4 and index 1 is the Trip
    // folder.
    const json hist = api->get_history();  // newest first
    const double clip_ts = hist[5]["ts"].get<double>();
    const double trip_ts = hist[1]["ts"].get<double>();

    const json& clip = r["files"][0];
    // A single file's batch is "single-" plus its timestamp truncated to whole seconds, e.g. 12.7
    // gives "single-12".
    EXPECT_EQ(clip["batch"], "single-" + std::to_string(static_cast<long long>(clip_ts)));
    EXPECT_EQ(clip["ext"], "mp4");
    EXPECT_EQ(clip["size"], 10);
    EXPECT_EQ(clip["batch_label"], "");
    // A folder's files share its batch and label and are numbered 1 to 3. Their times step 0.0001
    // s from the folder's time, so each one is distinct.
    for (int i = 0; i < 3; ++i) {
        const json& f = r["files"][1 + i];
        EXPECT_EQ(f["batch"], "Trip");
        EXPECT_EQ(f["batch_label"], "Trip");
        EXPECT_EQ(f["batch_count"], 3);
        EXPECT_EQ(f["batch_index"], i + 1);
        EXPECT_NEAR(f["ts"].get<double>(), trip_ts + i * 0.0001, 1e-6);
    }
    // The extension is lowercased: a.JPG gives "jpg".
    EXPECT_EQ(r["files"][1]["ext"], "jpg");
    EXPECT_EQ(r["files"][3]["path"], (in / "Trip" / "day2" / "c.mov").string());
    const json& phone = r["files"][4];
    EXPECT_EQ(phone["batch"], "b-1f2e");
    EXPECT_EQ(phone["batch_label"], "Dugun");
    EXPECT_EQ(phone["batch_count"], 1);
    EXPECT_EQ(phone["batch_index"], 1);
    EXPECT_LE(r["now"].get<double>(), core::now_seconds());
    EXPECT_GT(r["now"].get<double>(), phone["ts"].get<double>());

    // `since` is exclusive; one that is not a number means the whole window.
    EXPECT_EQ(names(get(port, "/recent?since=" + json(clip_ts).dump())).size(), 4u);
    // A since value just before clip's time includes clip again, giving all 5 files.
    EXPECT_EQ(names(get(port, "/recent?since=" + json(clip_ts - 0.001).dump())).size(), 5u);
    EXPECT_EQ(names(get(port, "/recent?since=yesterday")).size(), 5u);
    // Ten hours back still returns all 5, so the window reaches at least that far.
    EXPECT_EQ(names(get(port, "/recent?since=" + json(core::now_seconds() - 10 * 3600).dump())).size(), 5u);

    // A file moved away after the transfer drops out at the next request.
    fs::remove(in / "clip.mp4");
    EXPECT_EQ(names(get(port, "/recent")).front(), "a.JPG");
}

// The ping reply reflects the listener's state and folder at the time of each request.
TEST_F(BridgeTest, PingFollowsTheListener) {
    const int port = start_bridge();
    EXPECT_EQ(get(port, "/ping"), (json{{"app", "vantelo"}, {"bridge", 1}, {"listening", false}, {"folder", ""}}));
    const fs::path folder = tmp.path() / "recv";
    fs::create_directories(folder);
    ASSERT_EQ(api->start_listening(folder.string(), "1234", 0)["ok"], true);
    EXPECT_EQ(get(port, "/ping"), (json{{"app", "vantelo"}, {"bridge", 1}, {"listening", true}, {"folder", folder.string()}}));
    api->stop_listening();
    // After stopping, the last folder is still reported while listening turns false.
    EXPECT_EQ(get(port, "/ping"), (json{{"app", "vantelo"}, {"bridge", 1}, {"listening", false}, {"folder", folder.string()}}));
}

TEST_F(BridgeTest, StatusInEveryState) {
    // Before the bridge runs, the status has no seen_ago key at all.
    EXPECT_EQ(api->premiere_status(), (json{{"running", false}, {"port", 0}, {"panel", "off"}}));
    api->engine().bridge().set_port(premiere_bridge::BRIDGE_PORT);
    // The configured port is reported even while the bridge is off, here 8771.
    EXPECT_EQ(api->premiere_status(), (json{{"running", false}, {"port", 8771}, {"panel", "off"}}));
    api->engine().bridge().set_port(0);

    const int port = start_bridge();
    EXPECT_EQ(api->premiere_status(), (json{{"running", true}, {"port", port}, {"panel", "never"}, {"seen_ago", nullptr}}));
    // Other methods are no panel contact.
    EXPECT_EQ(http_request("127.0.0.1", port, "POST", "/recent", "{}").status, 501);
    // A POST gets 501 and leaves the panel state at "never".
    EXPECT_EQ(api->premiere_status()["panel"], "never");

    EXPECT_EQ(http_get(port, "/nothing-here").status, 404);  // any GET is contact
    // Right after a contact the panel is connected and seen_ago is 0.
    EXPECT_EQ(api->premiere_status(), (json{{"running", true}, {"port", port}, {"panel", "connected"}, {"seen_ago", 0}}));

    // The panel counts as connected below 15 seconds and idle from 15 on. seen_ago is truncated to
    // whole seconds, so 10.2 gives 10.
    const struct {
        double ago;
        const char* panel;
        int seen;
    } cases[] = {{10.2, "connected", 10}, {14.2, "connected", 14}, {15.2, "idle", 15}, {20.2, "idle", 20}};
    for (const auto& c : cases) {
        // Backdating the process-wide contact time stands in for waiting that long.
        premiere_bridge::note_panel_contact(core::now_seconds() - c.ago);
        const json st = api->premiere_status();
        EXPECT_EQ(st["panel"], c.panel) << c.ago;
        EXPECT_EQ(st["seen_ago"], c.seen) << c.ago;
    }

    api->engine().bridge().start();  // already running: the same bridge stays
    EXPECT_EQ(api->premiere_status()["port"], port);
}

TEST_F(BridgeTest, PortTakenIsALogLineAndTheBridgeStaysOff) {
    net::HttpServerOptions options;
    options.port = 0;
    // A server already holding the port forces the bridge's own bind to fail.
    net::HttpServer squatter(options, [](const net::HttpRequest&, net::BodyReader&) {
        return net::HttpResponse::error(418);
    });
    squatter.start();
    api->engine().bridge().set_port(squatter.port());
    api->engine().bridge().start();
    const auto logs = sink.logs();
    ASSERT_EQ(logs.size(), 1u);
    // The failure is a single log line that starts with the fixed prefix and adds a non-empty
    // reason.
    EXPECT_EQ(logs[0].rfind("Premiere bridge unavailable: ", 0), 0u) << logs[0];
    EXPECT_GT(logs[0].size(), std::string("Premiere bridge unavailable: ").size());
    // The status still names the requested port but reports the bridge as not running.
    EXPECT_EQ(api->premiere_status(), (json{{"running", false}, {"port", squatter.port()}, {"panel", "off"}}));
}

}  // namespace
}  // namespace test
