// The editor bridge: its answers built from a history over real files, and the service on a real
// loopback socket.
#include "premiere_bridge/premiere_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "core/addresses.h"
#include "core/format.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

using core::json;
namespace fs = std::filesystem;
namespace pb = premiere_bridge;

namespace {

// Builds one history record in the shape the bridge reads from the state. The size is fixed at 11,
// the length of the default "hello world" content, so tests can tell the history's size from the
// file's. An empty `ext` becomes "folder" or "file" depending on `is_folder`.
json entry(const std::string& dir, const std::string& status, const std::string& name, const fs::path& path,
           double ts, bool is_folder = false, json batch = nullptr, const std::string& label = "",
           const std::string& ext = "") {
    // The id joins the timestamp's JSON text with the name, so records for the same file at
    // different times get different ids.
    return json{{"id", json(ts).dump() + "-" + name},
                {"dir", dir},
                {"name", name},
                {"batch", batch},
                {"batch_label", label},
                {"size", 11},
                {"size_h", "11 B"},
                {"endpoint", "10.0.0.2"},
                {"status", status},
                {"ts", ts},
                {"path", platform::utf8_of(path)},
                {"is_folder", is_folder},
                {"count", 1},
                {"ext", ext.empty() ? (is_folder ? "folder" : "file") : ext}};
}

// The three keys `read_state` keeps; `listening` and `folder` default to a state that is receiving
// into "/recv".
json state_with(const json& history, bool listening = true, const std::string& folder = "/recv") {
    return json{{"listening", listening}, {"folder", folder}, {"history", history}};
}

// The answer's file names in the order they are listed, for comparing whole lists at once.
std::vector<std::string> names(const json& recent) {
    std::vector<std::string> out;
    for (const auto& f : recent["files"]) out.push_back(f["name"].get<std::string>());
    return out;
}

// `now` is taken once and passed to `recent_answer` as well, so entry ages such as `now - 50` are
// exact and the six-hour window does not drift during a test.
class BridgeRecent : public ::testing::Test {
protected:
    test::TempDir tmp;
    const double now = core::now_seconds();
    // Writes the file under the temporary directory and returns its full path, which the history
    // entries point at.
    fs::path file(const std::string& rel, const std::string& content = "hello world") {
        test::write_file(tmp.path() / rel, content);
        return tmp.path() / rel;
    }
};

// Of the seven entries, three are kept: a missing file, a sent file, a failed receive and a
// receive older than six hours are dropped. The rest are ordered by ts: clip at -60.75, README at
// -50, the phone image at -10.
TEST_F(BridgeRecent, ListsCompletedReceivesThatStillExistOldestFirst) {
    const auto clip = file("clip.MOV");
    const auto readme = file("README");
    const auto phone = file("IMG_1.jpg", "12345");
    const auto gone = tmp.path() / "moved-away.mp4";
    const json history = json::array({
        entry("recv", "completed", "IMG_1.jpg", phone, now - 10, false, "pb-77", "Dugun", "jpg"),
        entry("recv", "completed", "moved-away.mp4", gone, now - 20, false, nullptr, "", "mp4"),
        entry("send", "completed", "clip.MOV", clip, now - 30, false, nullptr, "", "mov"),
        entry("recv", "failed", "clip.MOV", clip, now - 40, false, nullptr, "", "mov"),
        entry("recv", "completed", "README", readme, now - 50),
        entry("recv", "completed", "clip.MOV", clip, now - 60.75, false, nullptr, "", "mov"),
        entry("recv", "completed", "clip.MOV", clip, now - 7 * 3600, false, nullptr, "", "mov"),
    });
    const json r = pb::recent_answer(state_with(history), std::nullopt, now);
    EXPECT_EQ(r["now"].get<double>(), now);
    ASSERT_EQ(names(r), (std::vector<std::string>{"clip.MOV", "README", "IMG_1.jpg"}));

    const json& computer = r["files"][0];
    EXPECT_EQ(computer["path"], clip.string());
    EXPECT_EQ(computer["size"], 11);
    EXPECT_EQ(computer["ts"].get<double>(), now - 60.75);
    EXPECT_EQ(computer["ext"], "mov");
    EXPECT_EQ(computer["is_folder"], false);
    // A file with no batch gets "single-" plus the integer part of its ts; for example, a ts of
    // 1000.75 gives "single-1000".
    EXPECT_EQ(computer["batch"], "single-" + std::to_string(static_cast<long long>(now - 60.75)));
    EXPECT_EQ(computer["batch_count"], 1);
    EXPECT_EQ(computer["batch_index"], 1);
    EXPECT_EQ(computer["batch_label"], "");
    // README's entry had no extension, so `entry` wrote "file", and the answer passes it through.
    EXPECT_EQ(r["files"][1]["ext"], "file");

    const json& from_phone = r["files"][2];
    EXPECT_EQ(from_phone["batch"], "pb-77");
    EXPECT_EQ(from_phone["batch_label"], "Dugun");
    EXPECT_EQ(from_phone["batch_count"], 1);
    EXPECT_EQ(from_phone["batch_index"], 1);
    // The file on disk holds "12345", 5 bytes, but the answer reports the 11 recorded in the
    // history.
    EXPECT_EQ(from_phone["size"], 11);  // the history's size, not the file's
}

// A received folder is listed as its files instead of as itself, sorted by relative path in byte
// order. That order puts "A.WAV" before "a.txt" and "sub/..." after both. Links are neither
// followed nor listed.
TEST_F(BridgeRecent, ReceivedFolderBecomesOneEntryPerFile) {
    const auto folder = tmp.path() / "Shoot";
    file("Shoot/b.mp4", "bb");
    file("Shoot/A.WAV", "a");
    file("Shoot/a.txt", "aaa");
    file("Shoot/sub/c.Mov", "cccc");
    file("Shoot/sub/deeper/.hidden", "d");
#ifndef _WIN32  // this standard library makes no links on Windows
    fs::create_symlink(tmp.path() / "nowhere", folder / "broken-link");  // no readable size
    fs::create_directories(tmp.path() / "elsewhere");
    file("elsewhere/not-mine.txt");
    fs::create_directory_symlink(tmp.path() / "elsewhere", folder / "linked-dir");  // not followed
#endif
    // An empty received folder yields no entries, even though it is the newest record.
    fs::create_directories(tmp.path() / "Empty");

    const double ts = now - 100;
    const json history = json::array({
        entry("recv", "completed", "Empty", tmp.path() / "Empty", now - 5, true),
        entry("recv", "completed", "Shoot", folder.string() + "/", ts, true),
    });
    // The folder's path carries a trailing "/", which must still resolve to the same files.
    const json r = pb::recent_answer(state_with(history), std::nullopt, now);
    ASSERT_EQ(names(r), (std::vector<std::string>{"A.WAV", "a.txt", "b.mp4", "c.Mov", ".hidden"}));
    // Expected extension and size by position. Extensions are lowercased, ".hidden" has none, and
    // sizes are the files' real sizes on disk, unlike the history size used for single files.
    const std::pair<const char*, std::int64_t> expect[] = {
        {"wav", 1}, {"txt", 3}, {"mp4", 2}, {"mov", 4}, {"", 1}};
    for (std::size_t i = 0; i < r["files"].size(); ++i) {
        const json& f = r["files"][i];
        SCOPED_TRACE(f.dump());
        EXPECT_EQ(f["ext"], expect[i].first);
        EXPECT_EQ(f["size"], expect[i].second);
        EXPECT_EQ(f["is_folder"], false);
        EXPECT_EQ(f["batch"], "Shoot");
        EXPECT_EQ(f["batch_label"], "Shoot");
        EXPECT_EQ(f["batch_count"], 5);
        EXPECT_EQ(f["batch_index"], i + 1);
        // Files of one folder get increasing timestamps 0.0001 apart, so the fourth one (i = 3)
        // has ts + 0.0003 and the listing stays ordered.
        EXPECT_NEAR(f["ts"].get<double>(), ts + static_cast<double>(i) * 0.0001, 1e-6);
    }
    // A nested file's path is the folder joined with its relative path.
    EXPECT_EQ(r["files"][3]["path"], (folder / "sub" / "c.Mov").string());
}

// The folder, at now - 3, comes before the nameless single file at now - 2. The folder keeps its
// own label "Tatil" while its batch stays the folder name.
TEST_F(BridgeRecent, FolderKeepsItsBatchLabelAndPlainFilesNamedByPath) {
    file("Set/x.png");
    const auto lone = file("lone.bin");
    // With no name, the entry is listed under its path's file name. With no ext or size fields, it
    // gets "" and 0 instead of "file".
    json unnamed = entry("recv", "completed", "", lone, now - 2);
    unnamed.erase("ext");
    unnamed.erase("size");
    const json history = json::array({
        unnamed,
        entry("recv", "completed", "Set", tmp.path() / "Set", now - 3, true, nullptr, "Tatil"),
    });
    const json r = pb::recent_answer(state_with(history), std::nullopt, now);
    ASSERT_EQ(names(r), (std::vector<std::string>{"x.png", "lone.bin"}));
    EXPECT_EQ(r["files"][0]["batch"], "Set");
    EXPECT_EQ(r["files"][0]["batch_label"], "Tatil");
    EXPECT_EQ(r["files"][1]["ext"], "");
    EXPECT_EQ(r["files"][1]["size"], 0);
}

// `since` keeps only entries strictly newer than it. Text that does not parse fully as a finite
// number means the whole window, and a `since` older than the window is raised to it.
TEST_F(BridgeRecent, SinceBoundary) {
    const auto a = file("a.txt");
    const double ts = now - 1000.5;
    const json state = state_with(json::array({entry("recv", "completed", "a.txt", a, ts)}));
    auto listed = [&](const std::optional<std::string>& since) {
        return pb::recent_answer(state, since, now)["files"].size();
    };
    // `json(ts).dump()` gives text that reads back as the same double, so this checks exact
    // equality.
    EXPECT_EQ(listed(json(ts).dump()), 0u);          // equal: not newer
    EXPECT_EQ(listed(json(ts - 0.001).dump()), 1u);  // a millisecond earlier
    EXPECT_EQ(listed(json(ts + 0.001).dump()), 0u);
    // Each of these, including a partial number such as "12abc" or a hex form, falls back to the
    // whole window.
    for (const char* whole_window : {"", "abc", "12abc", "nan", "inf", "0x10"}) {
        SCOPED_TRACE(whole_window);
        EXPECT_EQ(listed(std::string(whole_window)), 1u);
    }
    EXPECT_EQ(listed(std::nullopt), 1u);
    EXPECT_EQ(listed(json(now - 10 * 3600).dump()), 1u);  // raised to the six-hour window
    // An entry one second older than six hours is outside the window, even with `since` set to 0.
    const json old = state_with(json::array({entry("recv", "completed", "a.txt", a, now - 6 * 3600 - 1)}));
    EXPECT_EQ(pb::recent_answer(old, std::string("0"), now)["files"].size(), 0u);
}

// `read_state` never passes on a bad state. A missing getter, a throwing one or a non-object
// result gives the empty state, and a missing folder or a non-array history is filled in.
TEST(BridgeState, EmptyStateWhenTheGetterFailsOrIsMissing) {
    const json empty{{"listening", false}, {"folder", ""}, {"history", json::array()}};
    EXPECT_EQ(pb::read_state(nullptr), empty);
    EXPECT_EQ(pb::read_state([]() -> json { throw std::runtime_error("boom"); }), empty);
    EXPECT_EQ(pb::read_state([] { return json("not an object"); }), empty);
    EXPECT_EQ(pb::read_state([] { return json{{"listening", true}, {"history", json::object()}}; }),
              (json{{"listening", true}, {"folder", ""}, {"history", json::array()}}));
    // `ping_answer` adds the app name and bridge number and turns the numeric `listening` of 1
    // into true.
    EXPECT_EQ(pb::ping_answer(pb::read_state([] { return json{{"listening", 1}, {"folder", "/r"}}; })),
              (json{{"app", "vantelo"}, {"bridge", 1}, {"listening", true}, {"folder", "/r"}}));
}

// The service on a real socket at a free port.
class BridgeService : public ::testing::Test {
protected:
    // Panel contact is set through a free function, so each test resets it to 0. The first
    // expectation in the panel-contact test shows that 0 reads as no contact.
    void SetUp() override { pb::note_panel_contact(0); }
    test::TempDir tmp;
    // Counts calls to the state getter, so tests can see when the bridge reads the state. `m`
    // guards `state` between the test thread and the service.
    std::atomic<int> asked{0};
    json state = json{{"listening", false}, {"folder", "/last/folder"}, {"history", json::array()}};
    std::mutex m;
    // Port 0 lets `start` bind a free port, which `port()` then reports.
    pb::PremiereBridge bridge{[this] {
                                  ++asked;
                                  std::lock_guard lk(m);
                                  return state;
                              },
                              0};
};

TEST_F(BridgeService, PingAnswersWithTheHeadersOfTheInterface) {
    ASSERT_TRUE(bridge.start());
    // A second `start` on a running bridge reports success again.
    EXPECT_TRUE(bridge.start());  // already running
    const auto a = test::http_get(bridge.port(), "/ping");
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.version, 10u);
    EXPECT_EQ(a.header("server").rfind("VanteloBridge", 0), 0u) << a.header("server");
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("cache-control"), "no-store");
    EXPECT_EQ(a.header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
    EXPECT_EQ(json::parse(a.body), (json{{"app", "vantelo"}, {"bridge", 1}, {"listening", false},
                                         {"folder", "/last/folder"}}));
}

// The bridge answers only when the Host names loopback or localhost (in any case) with its own
// port, or when no Host is given. An Origin, if present, must be null, a file page or a loopback
// site. Two Host fields are refused.
TEST_F(BridgeService, AnswersOnlyRequestsAddressedToIt) {
    ASSERT_TRUE(bridge.start());
    const std::string p = std::to_string(bridge.port());
    struct Case {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"no Host (HTTP/1.0)", "", 200},
        {"loopback address", "Host: 127.0.0.1:" + p + "\r\n", 200},
        {"localhost, any case", "Host: LocalHost:" + p + "\r\n", 200},
        {"panel with no origin", "Host: localhost:" + p + "\r\nOrigin: null\r\n", 200},
        {"extension page origin", "Host: localhost:" + p + "\r\nOrigin: file://\r\n", 200},
        {"loopback origin", "Host: localhost:" + p + "\r\nOrigin: http://localhost:3000\r\n", 200},
        {"rebound host name", "Host: evil.example\r\n", 403},
        {"rebound name with our port", "Host: evil.example:" + p + "\r\n", 403},
        {"loopback on another port", "Host: 127.0.0.1:1\r\n", 403},
        {"two Host fields", "Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 403},
        {"a web site's origin", "Host: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", 403},
        {"a plain-http site's origin", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
    };
    for (const auto& c : cases) {
        // HTTP/1.0 allows the request to have no Host line at all, which the first case relies on.
        const auto r = test::raw_request(bridge.port(), "GET /recent HTTP/1.0\r\n" + c.head + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 403) {
            // A refused request must not leak the listing.
            EXPECT_EQ(r.body.find("\"files\""), std::string::npos) << c.what;
        }
    }
}

TEST_F(BridgeService, StateIsAskedAnewAndNonAsciiIsEscaped) {
    ASSERT_TRUE(bridge.start());
    const auto f = tmp.path() / platform::path_from_utf8("\xc5\x9f" "ark\xc4\xb1.mp3");
    test::write_file(f, "x");
    EXPECT_EQ(json::parse(test::http_get(bridge.port(), "/ping").body)["listening"], false);
    {
        std::lock_guard lk(m);
        state["listening"] = true;
        state["history"] = json::array({entry("recv", "completed", platform::utf8_of(f.filename()), f, core::now_seconds() - 1)});
    }
    EXPECT_EQ(json::parse(test::http_get(bridge.port(), "/ping").body)["listening"], true);
    // "abc" is no number, so the whole window is listed and the new file appears.
    const auto a = test::http_get(bridge.port(), "/recent?since=abc");
    ASSERT_EQ(a.status, 200);
    for (unsigned char c : a.body) ASSERT_LT(c, 0x80) << a.body;
    EXPECT_NE(a.body.find("\\u015fark\\u0131.mp3"), std::string::npos) << a.body;
    const json r = json::parse(a.body);
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["path"], platform::utf8_of(f));
    EXPECT_EQ(asked.load(), 3);
}

// Other methods get 501 without reading the state or counting as panel contact. Any GET counts,
// even one answered with 404.
TEST_F(BridgeService, PanelContactComesFromGetRequestsOnly) {
    ASSERT_TRUE(bridge.start());
    EXPECT_EQ(bridge.panel_seen_ago(), std::nullopt);
    for (const char* method : {"POST", "PUT", "HEAD", "DELETE"}) {
        const auto a = test::http_request("127.0.0.1", bridge.port(), method, "/ping", "{}");
        EXPECT_EQ(a.status, 501) << method;
    }
    EXPECT_EQ(bridge.panel_seen_ago(), std::nullopt);
    EXPECT_EQ(asked.load(), 0);

    const auto missing = test::http_get(bridge.port(), "/favicon.ico");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("server").rfind("VanteloBridge", 0), 0u);
    const auto seen = bridge.panel_seen_ago();
    ASSERT_TRUE(seen.has_value());
    EXPECT_LT(*seen, 5.0);

    // Backdating the contact by 20 seconds shows `panel_seen_ago` measures from that time.
    pb::note_panel_contact(core::now_seconds() - 20);
    EXPECT_NEAR(*bridge.panel_seen_ago(), 20.0, 1.0);
}

// Taking a port already in use throws and leaves the second bridge stopped. Panel contact survives
// stop and start because it is not held per bridge.
TEST_F(BridgeService, SecondBridgeOnTheSamePortFailsAndStopStartKeepsContact) {
    ASSERT_TRUE(bridge.start());
    pb::PremiereBridge other([] { return json::object(); }, bridge.port());
    EXPECT_THROW(other.start(), std::system_error);
    EXPECT_FALSE(other.running());

    ASSERT_EQ(test::http_get(bridge.port(), "/ping").status, 200);
    const int port = bridge.port();
    bridge.stop();
    EXPECT_FALSE(bridge.running());
    // After `stop` the old port no longer answers.
    EXPECT_NE(test::http_get(port, "/ping").status, 200);
    EXPECT_TRUE(bridge.panel_seen_ago().has_value());
    ASSERT_TRUE(bridge.start());
    EXPECT_TRUE(bridge.panel_seen_ago().has_value());
    EXPECT_EQ(test::http_get(bridge.port(), "/ping").status, 200);
}

TEST_F(BridgeService, ListensOnLoopbackOnly) {
    ASSERT_TRUE(bridge.start());
    const std::string lan = core::get_local_ip();
    // Without an address besides loopback there is nothing to test against.
    if (lan.rfind("127.", 0) == 0) GTEST_SKIP() << "no address besides loopback";
    const auto a = test::http_request(lan, bridge.port(), "GET", "/ping");
    // A status of 0 with an error means no connection was made on the LAN address.
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(a.error.empty());
}

}  // namespace
