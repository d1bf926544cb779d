// Browser sign-in: the site's login page is "opened" (recorded), and the callback address is then
// requested the way the user's browser would request it.
#include "account_fixture.h"
#include "core/addresses.h"
#include "core/constants.h"
#include "support/http_client.h"

using core::json;

namespace test {
namespace {

// The token each callback test hands back. Tests check that it is saved and sent as a bearer
// credential but never appears in any emitted event's text.
const std::string TOKEN = "tok-Gg42w";

// Fixture for sign-ins that go through a recorded browser open and a local callback server.
class BrowserSignIn : public AccountTest {
protected:
    // Starts a browser sign-in and returns the callback server's port from the address given to the browser.
    int start() {
        // Counting the recorded addresses first lets the check below demand exactly one new
        // address, even after earlier sign-ins in the same test.
        const std::size_t before = desktop.urls().size();
        const json r = api->google_login();
        EXPECT_EQ(r, (json{{"ok", true}}));
        const auto urls = desktop.urls();
        EXPECT_EQ(urls.size(), before + 1);
        // The port is read as the digits after qp_port=. std::stoi stops at the first non-digit,
        // so "51888&x" would still give 51888.
        const std::string prefix = core::LOGIN_URL + "?app=quillpath&qp_port=";
        const std::string url = urls.back();
        // rfind with position 0 is a starts-with test on the whole login address.
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return std::stoi(url.substr(prefix.size()));
    }
    // http_get reports status 0 when nothing answers. Any HTTP status, even an error, means the
    // callback server is still listening.
    static bool answers(int port) { return http_get(port, "/").status != 0; }
};

TEST_F(BrowserSignIn, OtherRequestsGet204AndTheSignInKeepsWaiting) {
    const int port = start();
    // Each request breaks one rule: wrong path, no token, an empty token, a token on another path,
    // or a method other than GET.
    const std::pair<std::string, std::string> requests[] = {
        {"GET", "/favicon.ico"},
        {"GET", "/cb"},
        {"GET", "/cb?user_id=5&name=A"},
        {"GET", "/cb?token=&user_id=5"},
        {"GET", "/other?token=" + TOKEN},
        {"POST", "/cb?token=" + TOKEN},
        {"PUT", "/cb?token=" + TOKEN},
    };
    for (const auto& [method, target] : requests) {
        SCOPED_TRACE(method + " " + target);
        // Non-GET requests carry a small form body, so the server must read and drop a body it
        // ignores.
        const auto a = http_request("127.0.0.1", port, method, target, method == "GET" ? "" : "x=1");
        EXPECT_EQ(a.status, 204) << a.error;
        EXPECT_EQ(a.body, "");
    }
    // No auth event, no saved credentials and no login: the sign-in is still pending, and the
    // server still answers.
    EXPECT_EQ(count_events("auth"), 0u);
    EXPECT_TRUE(saved_auth().is_null());
    EXPECT_FALSE(api->engine().account().logged_in());
    EXPECT_TRUE(answers(port));
}

TEST_F(BrowserSignIn, CallbackSignsInShowsTheSuccessPageAndStopsTheServer) {
    // The heartbeat stub answers 200, so the account can go online once signed in.
    svc.set(HEARTBEAT, {200, "{}"});
    const int port = start();
    // Both + and %20 decode to a space. The name's first word becomes first_name and the rest
    // last_name. The unknown extra parameter is ignored.
    const auto a = http_get(port, "/cb?token=" + TOKEN +
                                      "&user_id=42&name=Ayse+Nur%20Kaya&email=ayse%40ornek.com"
                                      "&avatar_url=https%3A%2F%2Fimg.example%2Fa.png&extra=1");
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    for (const char* part : {"Sign-in successful &#10003;", "You can return to Vantelo. You can close this tab.",
                             "#051424", "#00f0ff", "sans-serif", "90px", "<h2>"})
        EXPECT_NE(a.body.find(part), std::string::npos) << part;

    // The sign-in completes off the request thread, so the auth event is awaited rather than read
    // at once.
    ASSERT_TRUE(sink.wait_event("auth"));
    const json user{{"id", "42"},
                    {"email", "ayse@ornek.com"},
                    {"first_name", "Ayse"},
                    {"last_name", "Nur Kaya"},
                    {"avatar_url", "https://img.example/a.png"}};
    // The event carries only the user record, while the saved record also holds the token.
    EXPECT_EQ(sink.named("auth").at(0).payload, (json{{"logged_in", true}, {"user", user}}));
    EXPECT_EQ(saved_auth(), (json{{"token", TOKEN}, {"user", user}}));
    expect_private_record();
    EXPECT_TRUE(api->engine().account().logged_in());

    ASSERT_TRUE(wait_until([&] { return count_events("online") >= 1; }));
    EXPECT_EQ(sink.named("online").at(0).payload, true);
    // The first heartbeat after sign-in uses the callback token as a bearer credential.
    EXPECT_EQ(svc.seen(HEARTBEAT).at(0).authorization, "Bearer " + TOKEN);
    // The server stops after a valid callback but not synchronously, so this polls until the port
    // stops answering.
    EXPECT_TRUE(wait_until([&] { return !answers(port); }));
    EXPECT_EQ(count_events("auth"), 1u);
    EXPECT_EQ(all_events_text().find(TOKEN), std::string::npos);
}

TEST_F(BrowserSignIn, UserRecordFromTheCallback) {
    // Missing fields become empty strings, an empty user_id becomes a null id, and of two user_id
    // values only the first counts.
    const struct {
        std::string query;
        json user;
    } cases[] = {
        {"name=Cher&user_id=7", {{"id", "7"}, {"email", ""}, {"first_name", "Cher"}, {"last_name", ""}, {"avatar_url", ""}}},
        {"user_id=&name=", {{"id", nullptr}, {"email", ""}, {"first_name", ""}, {"last_name", ""}, {"avatar_url", ""}}},
        {"name=%C5%9Eule%20Y%C4%B1lmaz&user_id=8&user_id=9",
         {{"id", "8"}, {"email", ""}, {"first_name", "\xc5\x9eule"}, {"last_name", "Y\xc4\xb1lmaz"}, {"avatar_url", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Clearing stops the previous case's auth event from satisfying this case's wait. Each
        // case also starts its own sign-in and server.
        sink.clear();
        const int port = start();
        // The token comes last here, so parameter order does not matter.
        ASSERT_EQ(http_get(port, "/cb?" + c.query + "&token=" + TOKEN).status, 200);
        ASSERT_TRUE(sink.wait_event("auth"));
        EXPECT_EQ(sink.named("auth").at(0).payload["user"], c.user);
        EXPECT_EQ(saved_auth()["user"], c.user);
    }
}

TEST_F(BrowserSignIn, ANewSignInStopsTheEarlierCallbackServer) {
    const int first = start();
    ASSERT_TRUE(answers(first));
    const int second = start();
    EXPECT_NE(first, second);
    // This is checked without polling: the earlier server is already gone when start() returns.
    EXPECT_FALSE(answers(first));
    ASSERT_EQ(http_get(second, "/cb?token=" + TOKEN).status, 200);
    ASSERT_TRUE(sink.wait_event("auth"));
}

TEST_F(BrowserSignIn, OnlyTheFirstCallbackCounts) {
    const int port = start();
    ASSERT_EQ(http_get(port, "/cb?token=" + TOKEN + "&user_id=1").status, 200);
    // A second callback that still reaches the server before it stops changes nothing.
    const auto again = http_get(port, "/cb?token=other&user_id=2");
    // The second request gets 204 if the server has not stopped yet, or 0 if it already has.
    EXPECT_TRUE(again.status == 204 || again.status == 0) << again.status;
    ASSERT_TRUE(sink.wait_event("auth"));
    EXPECT_TRUE(wait_until([&] { return !answers(port); }));
    EXPECT_EQ(count_events("auth"), 1u);
    // The first callback's token stays saved; the later one never replaces it.
    EXPECT_EQ(saved_auth()["token"], TOKEN);
}

TEST_F(BrowserSignIn, ListensOnLoopbackOnly) {
    const int port = start();
    const std::string lan = core::get_local_ip();
    // With only a loopback address there is no other interface to try, so the test is skipped.
    if (lan.rfind("127.", 0) == 0) GTEST_SKIP() << "no address besides loopback";
    // Status 0 here means the connection from the non-loopback address was refused.
    EXPECT_EQ(http_request(lan, port, "GET", "/cb?token=" + TOKEN).status, 0);
    EXPECT_EQ(count_events("auth"), 0u);
}

TEST_F(AccountTest, BrowserSignInWithoutABrowserFails) {
    // A plain desktop cannot open a browser, so the sign-in reports ok false with a non-empty
    // error.
    app::PlainDesktop no_browser;
    api->set_desktop(&no_browser);
    const json r = api->google_login();
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    // The fixture's desktop is put back before no_browser is destroyed, so api holds no dangling
    // pointer for the rest of the test.
    api->set_desktop(&desktop);
}

}  // namespace
}  // namespace test
