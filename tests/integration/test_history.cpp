// History, statistics and library, read afresh from history.json; plus the Api's boot and event rules.
#include <gtest/gtest.h>

#include "app/api.h"
#include "core/data_dir.h"
#include "core/json_file.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary data folder, set before the Api is built, so every file the Api
// reads or writes, history.json among them, starts absent and lies inside that folder.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path()));
        api = std::make_unique<app::Api>(&sink);
    }
    test::TempDir tmp;
    test::RecordingSink sink;
    std::unique_ptr<app::Api> api;
};

TEST_F(History, EntriesHaveTheirFieldsInOrderAndTheCapHolds) {
    for (int i = 0; i < 2; ++i) api->engine().history()._add_hist("send", "old" + std::to_string(i), 1, "h", "completed");
    // A full history, made from copies of a real entry (one write instead of 500).
    core::json full = core::json::array();
    // Entries are stored newest first, so the file holds old499 at index 0 down to old0 at the
    // end; the next add makes 501 entries, and old0 is the one pushed past the 500 cap.
    for (int i = 499; i >= 0; --i) {
        core::json e = api->get_history()[1];
        e["name"] = "old" + std::to_string(i);
        full.push_back(e);
    }
    // Writing the file directly bypasses _add_hist, so it raises no history_changed event: the
    // three events counted below are the two adds above plus the one that follows.
    core::_save_json(api->engine().history()._hist_path(), full);
    // A null size is stored as 0 ("0 B"), and a count of 0 comes back as 1.
    api->engine().history()._add_hist("recv", "photo.JPG", nullptr, "10.0.0.2", "completed", "/x/photo.JPG", false, 0);
    const core::json h = api->get_history();
    ASSERT_EQ(h.size(), 500u);
    const core::json& e = h[0];
    std::vector<std::string> keys;
    for (auto& [k, _] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "dir", "name", "batch", "batch_label", "size", "size_h", "endpoint",
                                              "status", "ts", "path", "is_folder", "count", "ext", "secure"}));
    EXPECT_EQ(e["secure"], false);
    EXPECT_EQ(e["size"], 0);
    EXPECT_EQ(e["size_h"], "0 B");
    EXPECT_EQ(e["count"], 1);
    EXPECT_EQ(e["ext"], "jpg");
    EXPECT_TRUE(e["batch"].is_null());
    // The id is the timestamp's JSON text, a dash, then the name as given, case kept.
    EXPECT_EQ(e["id"], e["ts"].dump() + "-photo.JPG");
    EXPECT_EQ(h[1]["name"], "old499");
    EXPECT_EQ(h[499]["name"], "old1");  // the oldest went
    EXPECT_EQ(sink.named("history_changed").size(), 3u);
}

// The extension is the lowercased text after the last dot; a name with no dot, only a leading dot,
// or nothing after its last dot gets "file", and a folder entry gets "folder".
TEST_F(History, ExtensionsFollowTheNameRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"archive.tar.GZ", "gz"}, {"README", "file"}, {".profile", "file"}, {"..x", "file"}, {"end.", "file"}};
    for (auto& [name, ext] : cases) api->engine().history()._add_hist("recv", name, 1, "p", "completed");
    api->engine().history()._add_hist("recv", "Photos", 1, "p", "completed", "", true, 3);
    const core::json h = api->get_history();
    EXPECT_EQ(h[0]["ext"], "folder");
    // The folder entry is newest, at h[0], so cases[i] sits at h[cases.size() - i].
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(h[cases.size() - i]["ext"], cases[i].second) << cases[i].first;
}

TEST_F(History, StatsAndLibrary) {
    const fs::path kept = tmp.path() / "kept.txt";
    test::write_file(kept, "k");
    api->engine().history()._add_hist("recv", "kept.txt", 10, "p", "completed", kept.string());
    api->engine().history()._add_hist("recv", "kept.txt", 20, "p", "completed", kept.string());  // newer copy of the same item
    api->engine().history()._add_hist("send", "kept.txt", 5, "p", "completed", kept.string());
    api->engine().history()._add_hist("send", "gone.txt", 7, "p", "completed", (tmp.path() / "gone.txt").string());
    api->engine().history()._add_hist("send", "nopath", 1, "p", "completed");
    api->engine().history()._add_hist("send", "bad", 1000, "p", "failed", kept.string());
    api->engine().history()._add_hist("recv", "stopped", 500, "p", "cancelled");  // asked for: neither moved nor failed

    // Only completed entries count as sent or received and add to total_bytes: 10+20+5+7+1 = 43.
    // The failed 1000 and the cancelled 500 are left out of the bytes, yet all 7 entries are
    // counted.
    EXPECT_EQ(api->get_stats(), (core::json{{"sent", 3}, {"recv", 2}, {"failed", 1}, {"cancelled", 1},
                                             {"total_bytes", 43}, {"total_h", "43 B"}, {"count", 7}}));
    // The library keeps completed entries only, newest first, one per direction and path: the two
    // received kept.txt copies collapse to the newer one (size 20), while the sent kept.txt stays
    // apart. A missing or empty path gives exists false.
    const core::json lib = api->get_library();
    ASSERT_EQ(lib.size(), 4u);
    EXPECT_EQ(lib[0]["name"], "nopath");
    EXPECT_EQ(lib[0]["exists"], false);
    EXPECT_EQ(lib[1]["name"], "gone.txt");
    EXPECT_EQ(lib[1]["exists"], false);
    EXPECT_EQ(lib[2]["dir"], "send");
    EXPECT_EQ(lib[3]["dir"], "recv");
    EXPECT_EQ(lib[3]["size"], 20);
    EXPECT_EQ(lib[3]["exists"], true);

    EXPECT_EQ(api->clear_history(), (core::json{{"ok", true}}));
    EXPECT_EQ(api->get_stats()["total_h"], "0 B");
    EXPECT_EQ(api->get_stats()["count"], 0);
}

// Each copy has a status or dir of the wrong JSON type, and one element is not an object at all;
// stats and library must pass over them and still count the single sound entry.
TEST_F(History, EntriesOfTheWrongShapeAreSkippedNotFatal) {
    const fs::path kept = tmp.path() / "kept.txt";
    test::write_file(kept, "k");
    api->engine().history()._add_hist("recv", "kept.txt", 10, "p", "completed", kept.string());
    core::json hist = api->get_history();
    for (const char* key : {"status", "dir"})
        for (const core::json& odd : {core::json(7), core::json(nullptr), core::json::array()}) {
            core::json e = hist[0];
            e[key] = odd;
            hist.push_back(e);
        }
    hist.push_back("not an entry");
    core::_save_json(api->engine().history()._hist_path(), hist);
    const core::json stats = api->get_stats();
    EXPECT_EQ(stats["recv"], 1);
    EXPECT_EQ(stats["total_bytes"], 10);
    const core::json lib = api->get_library();
    ASSERT_EQ(lib.size(), 1u);
    EXPECT_EQ(lib[0]["name"], "kept.txt");
}

// A JSON object where a list belongs and text that does not parse both read as an empty history,
// and the next add writes a fresh list of one entry over it.
TEST_F(History, UnreadableFilesReadAsEmpty) {
    test::write_file(api->engine().history()._hist_path(), "{\"not\": \"a list\"}");
    EXPECT_EQ(api->get_history(), core::json::array());
    test::write_file(api->engine().history()._hist_path(), "[broken");
    EXPECT_EQ(api->get_library(), core::json::array());
    api->engine().history()._add_hist("send", "a", 1, "p", "completed");
    EXPECT_EQ(api->get_history().size(), 1u);
    // The file is one line of pure ASCII.
    const std::string text = test::read_file(api->engine().history()._hist_path());
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Two Api objects share one data folder and add from alternating threads; 80 entries means no add
// was lost to a write from the other owner.
TEST_F(History, ConcurrentAddsAllSurvive) {
    app::Api other(nullptr);  // a second owner of the same data folder, as a second process would be
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) (t % 2 ? other : *api).engine().history()._add_hist("send", "n", 1, "p", "completed");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(api->get_history().size(), 80u);
}

TEST_F(History, ProgressPayloadAndSignInRule) {
    // 600 of 1000 gives pct 60; with the last argument at 1e18 the speed comes out 0.0 and eta
    // null. A total of 0 gives pct 0.
    api->engine().events().progress("recv_progress", "x", 600, 1000, 600, core::json(0).get<double>() + 1e18);
    auto p = sink.named("recv_progress").back().payload;
    EXPECT_EQ(p["pct"], 60);
    EXPECT_EQ(p["speed"], 0.0);
    EXPECT_TRUE(p["eta"].is_null());
    api->engine().events().progress("send_progress", "z", 0, 0, 0, 0);
    EXPECT_EQ(sink.named("send_progress").back().payload["pct"], 0);

    struct Case {
        core::json record;
        bool logged_in;
    };
    // A record counts as signed in when it has a non-empty token or a user id other than 0; an
    // empty token, id 0 and nulls all count as signed out.
    const std::vector<Case> cases = {
        {{{"token", ""}, {"user", {{"id", 0}}}}, false},
        {{{"user", {{"id", 17}}}}, true},
        {{{"token", "t"}}, true},
        {{{"token", nullptr}, {"user", nullptr}}, false},
    };
    for (auto& c : cases) {
        core::save_auth(c.record);
        // A fresh Api reads the record saved just above when it is built, so the answer reflects
        // that case alone.
        app::Api fresh(nullptr);
        EXPECT_EQ(fresh.engine().account().logged_in(), c.logged_in) << c.record.dump();
    }
}

TEST_F(History, BootInformation) {
    // Two calls are checked because each boot reports a PIN, and both must be four digits, from
    // 1000 to 9999.
    const core::json a = api->get_boot(), b = api->get_boot();
    EXPECT_EQ(a["version"], "1.2.0");
    EXPECT_EQ(a["default_port"], 51888);
    EXPECT_EQ(a["logged_in"], false);
    EXPECT_TRUE(a["user"].is_null());
    for (const auto& boot : {a, b}) {
        const int pin = std::stoi(boot["pin"].get<std::string>());
        EXPECT_GE(pin, 1000);
        EXPECT_LE(pin, 9999);
    }
    EXPECT_EQ(a["default_folder"], (core::home_dir() / "Downloads").string());
    EXPECT_FALSE(a["hostname"].get<std::string>().empty());
}

}  // namespace
