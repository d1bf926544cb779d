// The page's desktop operations and the page call table, on a stand-in desktop: the browser, the
// file manager and the dialogs are outside the system, so the stand-in records what reached it
// and fails on request.
#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/api.h"
#include "app/desktop.h"
#include "app/page_calls.h"
#include "core/constants.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace {

using core::json;
namespace fs = std::filesystem;

// A desktop that records each request it receives. Its fail flag makes every operation fail, each
// in the way the real one reports failure.
class StandInDesktop : public app::PlainDesktop {
public:
    // These lists receive arguments in call order, so tests can compare them against exact
    // vectors.
    std::vector<std::string> browsed, opened, revealed;
    std::vector<std::string> folder_titles;
    // With fail set, most overrides throw. show_in_file_manager returns false instead, and
    // attach_drop_handler counts the attempt before throwing.
    bool fail = false;
    int drops_attached = 0;
    // choose_folder returns this value. Resetting it to nullopt acts like a cancelled dialog.
    std::optional<std::string> folder = "/home/ada/Pictures";

    std::vector<std::string> choose_files() override { return {"/a", "/b"}; }
    std::optional<std::string> choose_folder(const std::string& title) override {
        folder_titles.push_back(title);
        return folder;
    }
    void open_in_browser(const std::string& url) override {
        if (fail) throw std::runtime_error("no browser here");
        browsed.push_back(url);
    }
    void open_with_default_app(const std::string& path) override {
        if (fail) throw std::runtime_error("no application for it");
        opened.push_back(path);
    }
    // The path is recorded even on failure; only the return value reports the outcome.
    bool show_in_file_manager(const std::string& path) override {
        revealed.push_back(path);
        return !fail;
    }
    // Delegating to the plain desktop keeps the stored text, so get_clipboard can read it back.
    void set_clipboard_text(const std::string& text) override {
        if (fail) throw std::runtime_error("clipboard busy");
        PlainDesktop::set_clipboard_text(text);
    }
    // The attempt is counted before any throw, so a swallowed failure still shows up in
    // drops_attached.
    void attach_drop_handler() override {
        ++drops_attached;
        if (fail) throw std::runtime_error("no drop zone");
    }
};

class DesktopOps : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        api = std::make_unique<app::Api>();
        api->set_desktop(&desk);
    }
    // Calls go through the page call table by name with a JSON argument array, just as the page
    // calls them.
    json call(const std::string& name, json args = json::array()) { return app::call_page(*api, name, args); }
    // Creates the parent folders and a file of the given number of 'x' bytes.
    fs::path write(const std::string& rel, std::size_t bytes) {
        const auto p = tmp.path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        return p;
    }

    test::TempDir tmp;
    StandInDesktop desk;
    // api is declared last, so it is destroyed before desk and never holds a dangling desktop
    // pointer.
    std::unique_ptr<app::Api> api;
};

TEST_F(DesktopOps, OpenUrlAcceptsOnlyAddressesUnderTheSite) {
    const std::string site = core::SITE;  // https://www.vantelo.example by default
    const std::string bare = "https://" + site.substr(site.find("://www.") + 7);
    ASSERT_NE(site.find("://www."), std::string::npos) << "the default site has a www label";
    // Only addresses under the site, or its bare host, followed by a slash are accepted. A
    // lookalike host, an uppercase scheme and non-string values are refused.
    const std::vector<std::pair<json, bool>> cases = {
        {site + "/pages/downloads.html", true},
        {bare + "/news", true},
        {site, false},                                    // no trailing slash
        {site + ".evil.example/x", false},                // another host that starts alike
        {"HTTPS" + site.substr(5) + "/x", false},         // the scheme's case counts
        {"https://elsewhere.example/", false},
        {"javascript:alert(1)", false},
        {nullptr, false},
        {42, false},
    };
    for (const auto& [url, ok] : cases) {
        desk.browsed.clear();
        // ok is false exactly when nothing reached the browser.
        EXPECT_EQ(call("open_url", json::array({url})), (json{{"ok", ok}})) << url;
        EXPECT_EQ(desk.browsed.size(), ok ? 1u : 0u) << url;
    }
    desk.fail = true;
    // open_url does not catch a browser failure; the exception reaches the caller.
    EXPECT_THROW(call("open_url", {site + "/x"}), std::runtime_error) << "a browser failure reaches the page";
}

TEST_F(DesktopOps, ShareEncodesTheTextForTheMessengerPage) {
    EXPECT_EQ(call("share_whatsapp", {"PIN 1234 & link vantelo://10.0.0.5:51888/1234 · şu"}), (json{{"ok", true}}));
    ASSERT_EQ(desk.browsed.size(), 1u);
#ifdef _WIN32
    const std::string page = "whatsapp://send";  // the desktop messenger first
#else
    const std::string page = settings::SHARE_URL;
#endif
    // Spaces, & and : are percent-encoded, / is kept, and non-ASCII characters are sent as their
    // encoded UTF-8 bytes.
    EXPECT_EQ(desk.browsed[0], page + "?text=PIN%201234%20%26%20link%20vantelo%3A//10.0.0.5%3A51888/1234%20%C2%B7%20%C5%9Fu");
    desk.fail = true;
    // share_whatsapp catches the failure and returns the exception's message as the error.
    EXPECT_EQ(call("share_whatsapp", {"x"}), (json{{"ok", false}, {"error", "no browser here"}}));
}

TEST_F(DesktopOps, ClipboardRoundTripAndFailure) {
    EXPECT_EQ(call("get_clipboard"), "") << "no text yet";
    EXPECT_EQ(call("set_clipboard", {"🔗 vantelo://10.0.0.5:51888/1234"}), (json{{"ok", true}}));
    EXPECT_EQ(call("get_clipboard"), "🔗 vantelo://10.0.0.5:51888/1234");
    desk.fail = true;
    // A clipboard failure comes back as ok false with the exception's text.
    EXPECT_EQ(call("set_clipboard", {"y"}), (json{{"ok", false}, {"error", "clipboard busy"}}));
}

TEST_F(DesktopOps, OpenAndRevealNeedAnExistingPath) {
    const auto file = write("in/photo.jpg", 10);
    // An empty path is reported the same as a missing file.
    EXPECT_EQ(call("open_path", {""}), (json{{"ok", false}, {"error", "File not found"}}));
    EXPECT_EQ(call("open_path", {(tmp.path() / "missing").string()}), (json{{"ok", false}, {"error", "File not found"}}));
    EXPECT_EQ(call("open_path", {file.string()}), (json{{"ok", true}}));
    EXPECT_EQ(desk.opened, std::vector<std::string>{file.string()});

    // reveal_path reports only an ok flag, never an error text.
    EXPECT_EQ(call("reveal_path", {""}), (json{{"ok", false}}));
    // This path normalizes to in/photo.jpg.
    const std::string winding = (tmp.path() / "in" / "." / ".." / "in" / "photo.jpg").string();
    EXPECT_EQ(call("reveal_path", {winding}), (json{{"ok", true}}));
    EXPECT_EQ(desk.revealed, std::vector<std::string>{file.lexically_normal().string()})
        << "the file manager gets the normal form";

    desk.fail = true;
    EXPECT_EQ(call("open_path", {file.string()}), (json{{"ok", false}, {"error", "no application for it"}}));
    EXPECT_EQ(call("reveal_path", {file.string()}), (json{{"ok", false}}));
}

TEST_F(DesktopOps, FileInfoAndDiskFree) {
    const auto file = write("in/report.pdf", 1536);
    // The size is shown in units of 1024 bytes: 1536 / 1024 gives "1.5 KB".
    EXPECT_EQ(call("file_info", {file.string()}), (json{{"name", "report.pdf"}, {"size", 1536}, {"human", "1.5 KB"}}));
    EXPECT_EQ(call("file_info", {(tmp.path() / "nope").string()}), nullptr);
    EXPECT_EQ(call("file_info", {tmp.path().string()}), nullptr) << "a folder has no file size";
    EXPECT_EQ(call("file_info"), nullptr) << "a missing argument is null";

    const auto of_folder = call("disk_free", {(tmp.path() / "in").string()});
    ASSERT_TRUE(of_folder.is_object());
    EXPECT_GT(of_folder["total"].get<std::int64_t>(), 0);
    EXPECT_LE(of_folder["free"].get<std::int64_t>(), of_folder["total"].get<std::int64_t>());
    EXPECT_FALSE(of_folder["free_h"].get<std::string>().empty());
    EXPECT_EQ(call("disk_free", {file.string()})["total"], of_folder["total"]) << "a file measures its folder";
    EXPECT_TRUE(call("disk_free", {""}).is_object()) << "the empty path measures the current folder";
    // A path whose parent folders do not exist gives null, not an error.
    EXPECT_EQ(call("disk_free", {(tmp.path() / "gone" / "deeper" / "x").string()}), nullptr);
}

TEST_F(DesktopOps, DialogsStartViewAndDropSetup) {
    EXPECT_EQ(call("select_files"), (json{"/a", "/b"}));
    EXPECT_EQ(call("select_folder"), "/home/ada/Pictures");
    desk.folder.reset();
    EXPECT_EQ(call("select_folder_to_send"), nullptr) << "cancelled";
    // select_folder and select_folder_to_send each opened the folder dialog with a title.
    EXPECT_EQ(desk.folder_titles.size(), 2u);

    // start_view echoes QP_START_VIEW and returns an empty string once the variable is removed.
    test::set_env("QP_START_VIEW", "history");
    EXPECT_EQ(call("start_view"), "history");
    platform::set_environment("QP_START_VIEW", std::nullopt);
    EXPECT_EQ(call("start_view"), "");

    // Extra arguments are ignored, and the call returns null.
    EXPECT_EQ(call("setup_dnd", {1, "ignored"}), nullptr);
    desk.fail = true;
    EXPECT_EQ(call("setup_dnd"), nullptr) << "a failure to attach is swallowed";
    // Both attach attempts reached the desktop, even though the second one failed.
    EXPECT_EQ(desk.drops_attached, 2);
}

TEST_F(DesktopOps, WithoutAWindowDialogsFailAndTheClipboardStaysInTheProcess) {
    api->set_desktop(nullptr);
    EXPECT_THROW(call("select_files"), std::runtime_error);
    EXPECT_THROW(call("select_folder"), std::runtime_error);
    // With no desktop the clipboard text stays inside the process, so the round trip still works.
    EXPECT_EQ(call("set_clipboard", {"kept"}), (json{{"ok", true}}));
    EXPECT_EQ(call("get_clipboard"), "kept");
    EXPECT_EQ(call("reveal_path", {tmp.path().string()}), (json{{"ok", false}}));
}

TEST_F(DesktopOps, TheTableHoldsTheWholeContractAndNothingInternal) {
    const auto& ops = app::page_operations();
    for (const char* name : {"get_boot", "get_public_ip", "get_device", "start_listening", "stop_listening",
                             "answer_incoming", "path_info", "select_folder_to_send", "send_file", "conn_text",
                             "parse_conn", "open_url", "select_files", "select_folder", "share_whatsapp",
                             "start_view", "get_clipboard", "set_clipboard", "setup_dnd", "open_path", "reveal_path",
                             "file_info", "disk_free", "get_history", "get_stats", "get_library", "clear_history", "login",
                             "logout", "google_login", "phone_tunnel_start", "phone_tunnel_stop", "premiere_status",
                             "new_phone_link", "answer_plain", "get_security", "set_security"}) {
        EXPECT_NE(std::find(ops.begin(), ops.end(), name), ops.end()) << name;
    }
    // Names starting with an underscore are internal and must not appear in the table.
    for (const auto& name : ops) EXPECT_NE(name[0], '_') << name;
    EXPECT_EQ(std::set<std::string>(ops.begin(), ops.end()).size(), ops.size()) << "a name listed twice";
    // Internal and unknown names are both refused with std::invalid_argument.
    EXPECT_THROW(call("_emit", {"log", "x"}), std::invalid_argument);
    EXPECT_THROW(call("no_such_operation"), std::invalid_argument);

    // Arguments arrive as loosely typed JSON, in table order.
    const json text = call("conn_text", {"192.168.1.20", 51888, "4821"});
    EXPECT_NE(text.get<std::string>().find("vantelo://192.168.1.20:51888/4821?e=1"), std::string::npos);
    // parse_conn returns the port as a string and reads e=1 as secure true.
    EXPECT_EQ(call("parse_conn", {text}),
              (json{{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "4821"}, {"secure", true}}));
    // set_security merges the given key and returns every setting; require_encryption keeps its
    // false value.
    EXPECT_EQ(call("set_security", {json{{"never_send_plain", true}}}),
              (json{{"require_encryption", false}, {"never_send_plain", true}}));
    EXPECT_EQ(call("get_security"), (json{{"require_encryption", false}, {"never_send_plain", true}}));
    // With no send waiting for an answer, answer_plain reports ok false.
    EXPECT_EQ(call("answer_plain", {7, true})["ok"], false);  // no send waits for an answer
}

}  // namespace
