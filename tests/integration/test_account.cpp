// E-mail sign-in, sign-out, the presence heartbeat, the notices loop and the transfer reports of Api,
// against a loopback stand-in for the vendor's service.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>

#include <climits>
#endif

#include "account_fixture.h"
#include "core/constants.h"
#include "core/data_dir.h"

using core::json;

namespace test {
namespace {

const std::string TOKEN = "tok-Zq81x";

// Asked of the system here by other means than the product's. (Winsock is started by the
// stand-in service's network library before any test runs.)
std::string this_host() {
#ifdef _WIN32
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
    // byte stays zero and the text stays terminated even if the name is cut short.
    char host[256] = {};
#else
    char host[HOST_NAME_MAX + 1] = {};
#endif
    ::gethostname(host, sizeof host - 1);
    return host;
}

#ifdef _WIN32
// The value the heartbeat body must carry in its "platform" field on this system.
constexpr const char* PLATFORM = "win32";
#else
constexpr const char* PLATFORM = "linux";
#endif

// Makes the next sign-ins succeed with TOKEN and user id 7; the heartbeat and report tests expect
// exactly these values.
void sign_in_ok(FakeService& svc) {
    svc.set(LOGIN, {200, json{{"success", true}, {"token", TOKEN}, {"user", {{"id", 7}, {"email", "a@b.c"}}}}.dump()});
}

// The login answer is passed back whole, while the saved record keeps only "token" and "user" and
// drops "success".
TEST_F(AccountTest, LoginSavesTheRecordPrivatelyAndStartsHeartbeatsUntilLogout) {
    sign_in_ok(svc);
    svc.set(HEARTBEAT, {200, R"({"ok": true})"});

    const json r = api->login("a@b.c", "pw");
    EXPECT_EQ(r, (json{{"success", true}, {"token", TOKEN}, {"user", {{"id", 7}, {"email", "a@b.c"}}}}));
    EXPECT_EQ(saved_auth(), (json{{"token", TOKEN}, {"user", {{"id", 7}, {"email", "a@b.c"}}}}));
    expect_private_record();
    EXPECT_TRUE(api->engine().account().logged_in());
    // The request body is compared as exact text, so key order and the spacing after colons and
    // commas are part of what is checked.
    EXPECT_EQ(svc.seen(LOGIN).at(0).body, R"({"email": "a@b.c", "password": "pw"})");

    // The first beat goes out at once, later ones after each pause.
    ASSERT_TRUE(wait_until([&] { return count_events("online") >= 3; }));
    // While every beat gets a 200 answer, each "online" event carries true.
    for (const auto& e : sink.named("online")) EXPECT_EQ(e.payload, true);
    const auto beat = svc.seen(HEARTBEAT).at(0);
    EXPECT_EQ(beat.authorization, "Bearer " + TOKEN);
    // The device name is compared with the host name read straight from the system, and "1.2.0" is
    // the same version that get_boot reports.
    EXPECT_EQ(json::parse(beat.body), (json{{"device_id", api->get_device()},
                                             {"user_id", 7},
                                             {"email", "a@b.c"},
                                             {"platform", PLATFORM},
                                             {"app_version", "1.2.0"},
                                             {"device_name", this_host()}}));
    EXPECT_EQ(count_events("auth"), 0u);  // e-mail sign-in sends no event

    // Sign-out answers {"ok": true}, deletes the record file and clears the in-memory record,
    // which checks as null.
    EXPECT_EQ(api->logout(), (json{{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(auth_path()));
    EXPECT_FALSE(api->engine().account().logged_in());
    EXPECT_TRUE(api->engine().account().record().is_null());
    const std::size_t beats = svc.count(HEARTBEAT);
    const std::size_t onlines = count_events("online");
    // At most the beat already under way; none after it, though several pauses pass.
    EXPECT_FALSE(wait_until([&] { return svc.count(HEARTBEAT) > beats + 1 || count_events("online") > onlines + 1; }, 1s));
    // Looks through the names and payloads of every event the page was sent, before and after
    // sign-out, for the token.
    EXPECT_EQ(all_events_text().find(TOKEN), std::string::npos);
}

TEST_F(AccountTest, LoginFailuresLeaveTheUserSignedOut) {
    struct Case {
        const char* what;
        Reply reply;
        std::string message;
    };
    // The message comes from "error" on a 401, from a fixed text with the status when the body is
    // not JSON, and from "message" when a 200 says success is false.
    const Case cases[] = {
        {"wrong password", {401, R"({"error": "Sifre yanlis"})"}, "Sifre yanlis"},
        {"server error page", {500, "<html>down</html>", "text/html"}, "Giris basarisiz (HTTP 500)"},
        {"refused in a success status", {200, R"({"success": false, "message": "Hesap kilitli"})"}, "Hesap kilitli"},
    };
    // One Api serves every case, so each failure must also leave no record file behind from an
    // earlier case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.set(LOGIN, c.reply);
        EXPECT_EQ(api->login("a@b.c", "pw"), (json{{"success", false}, {"message", c.message}}));
        EXPECT_FALSE(api->engine().account().logged_in());
        EXPECT_FALSE(std::filesystem::exists(auth_path()));
    }
    // With a service nothing answers, only "success" false and some non-empty message are
    // required, not any particular text.
    api->engine().account().set_service(core::ServiceClient(dead_base()));
    const json offline = api->login("a@b.c", "pw");
    EXPECT_EQ(offline["success"], false);
    EXPECT_FALSE(offline["message"].get<std::string>().empty());
    // No failed sign-in, including the offline one, starts the heartbeat or sends an "online"
    // event.
    EXPECT_EQ(svc.count(HEARTBEAT), 0u);
    EXPECT_EQ(count_events("online"), 0u);
}

TEST_F(AccountTest, FailedHeartbeatsReportOfflineAndGoOn) {
    sign_in_ok(svc);
    // A 204 is a success status in HTTP, yet the heartbeat treats it as a failed beat.
    svc.set(HEARTBEAT, {204, ""});  // only 200 counts
    ASSERT_EQ(api->login("a@b.c", "pw")["success"], true);
    ASSERT_TRUE(wait_until([&] { return count_events("online") >= 2; }));

    // The running heartbeat uses the newly set client, since the events keep coming after the
    // swap.
    api->engine().account().set_service(core::ServiceClient(dead_base(), {2s, 1s}));  // and now no network at all
    const std::size_t before = count_events("online");
    ASSERT_TRUE(wait_until([&] { return count_events("online") >= before + 2; }));
    // Both the 204 beats and the unreachable ones report false, and none of them signs the user
    // out.
    for (const auto& e : sink.named("online")) EXPECT_EQ(e.payload, false);
    EXPECT_TRUE(api->engine().account().logged_in());
}

TEST_F(AccountTest, StartUpSignedInBeatsFromTheFirstBootAndBootIsUnchanged) {
    svc.set(HEARTBEAT, {200, "{}"});
    // The record is written before a new Api is made, so that Api starts up signed in.
    core::save_auth(json{{"token", TOKEN}, {"user", {{"id", 9}, {"email", "x@y.z"}}}});
    api = make_api();
    // 300ms is longer than the 200ms heartbeat pause, so a loop started by construction alone
    // would have beaten by then.
    EXPECT_FALSE(wait_until([&] { return svc.count(HEARTBEAT) > 0; }, 300ms));  // nothing before get_boot

    const json boot = api->get_boot();
    EXPECT_EQ(boot["logged_in"], true);
    EXPECT_EQ(boot["user"], (json{{"id", 9}, {"email", "x@y.z"}}));
    EXPECT_EQ(boot["version"], "1.2.0");
    // Boot starts the heartbeat, using the saved token, and a single version check.
    ASSERT_TRUE(wait_until([&] { return count_events("online") >= 1 && svc.count(VERSIONS) == 1; }));
    EXPECT_EQ(svc.seen(HEARTBEAT).at(0).authorization, "Bearer " + TOKEN);
}

TEST_F(AccountTest, SignedOutBootStartsNoticesButNoHeartbeat) {
    const json boot = api->get_boot();
    EXPECT_EQ(boot["logged_in"], false);
    EXPECT_TRUE(boot["user"].is_null());
    // At least two announcement checks show the loop repeats; the version check still runs once
    // and no heartbeat starts while signed out.
    ASSERT_TRUE(wait_until([&] { return svc.count(PRICING) >= 2; }));
    EXPECT_EQ(svc.count(VERSIONS), 1u);
    EXPECT_EQ(svc.count(HEARTBEAT), 0u);
    EXPECT_EQ(count_events("online"), 0u);
}

// Traced rows: "1.2" equals 1.2.0, so no notice; "1.10.0" beats 1.2.0 because 10 > 2 as numbers;
// leading spaces and "v"s are dropped; an empty or missing url falls back to the downloads page; a
// part that is not a number, an empty part, or an empty or missing version gives no notice.
TEST_F(AccountTest, UpdateNoticeFollowsTheVersionTupleRule) {
    const std::string download_page = core::SITE + "/pages/downloads.html";
    const struct {
        json entry;
        std::optional<std::string> url;  // the notice's url, absent when no notice is due
    } cases[] = {
        {{{"version", "1.2.0"}, {"url", "https://d/1"}}, std::nullopt},
        {{{"version", "1.2"}, {"url", "https://d/1"}}, std::nullopt},
        {{{"version", "1.2.0.1"}, {"url", "https://d/1"}}, "https://d/1"},
        {{{"version", "v1.3"}, {"url", "https://d/1"}}, "https://d/1"},
        {{{"version", " vv1.3 "}, {"url", ""}}, download_page},
        {{{"version", "1.10.0"}}, download_page},
        {{{"version", "1.3.0-beta"}, {"url", "https://d/1"}}, std::nullopt},
        {{{"version", "2..0"}, {"url", "https://d/1"}}, std::nullopt},
        {{{"version", ""}, {"url", "https://d/1"}}, std::nullopt},
        {{{"url", "https://d/1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        sink.clear();
        // Only the "vantelo" entry is read; "other" offers 9.9 and would always be newer.
        svc.set(VERSIONS, {200, json{{"success", true}, {"versions", {{"other", {{"version", "9.9"}}}, {"vantelo", c.entry}}}}.dump()});
        // A fresh Api per case, since the update check runs only once per run.
        auto run = make_api();
        const std::size_t checks = svc.count(PRICING);
        run->get_boot();
        run->get_boot();  // once per run
        // The announcement check follows the update check, so the latter is over by then.
        ASSERT_TRUE(wait_until([&] { return svc.count(PRICING) > checks; }));
        run.reset();
        const auto notices = sink.named("update_available");
        if (!c.url) {
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(notices.size(), 1u);
            // The notice repeats the version exactly as given, so " vv1.3 " comes back with its
            // spaces and v's.
            EXPECT_EQ(notices[0].payload, (json{{"version", c.entry["version"]}, {"url", *c.url}}));
        }
    }
}

TEST_F(AccountTest, UpdateCheckFailuresAreSilent) {
    // A 500, success false, "versions" as an array instead of an object, and a number as the
    // version.
    for (const Reply& reply : {Reply{500, "{}"}, Reply{200, R"({"success": false})"}, Reply{200, R"({"success": true, "versions": []})"},
                               Reply{200, R"({"success": true, "versions": {"vantelo": {"version": 2}}})"}}) {
        SCOPED_TRACE(reply.body);
        svc.set(VERSIONS, reply);
        auto run = make_api();
        const std::size_t checks = svc.count(PRICING);
        run->get_boot();
        ASSERT_TRUE(wait_until([&] { return svc.count(PRICING) > checks; }));
    }
    // Every run sends to the fixture's one sink, so this single count covers all four replies.
    EXPECT_EQ(count_events("update_available"), 0u);
}

TEST_F(AccountTest, AnnouncementsRepeatWhilePublished) {
    const json note{{"text", "Bakim 22:00"}, {"level", "warn"}, {"id", 3}};
    svc.set(PRICING, {200, json{{"plans", json::array()}, {"broadcast", note}}.dump()});
    // The second pause is the one between announcement checks; 100ms makes repeats come quickly.
    api->engine().account().set_intervals(200ms, 100ms);
    api->get_boot();
    ASSERT_TRUE(wait_until([&] { return count_events("broadcast") >= 2; }));
    // The same announcement is sent again on each check, even with an unchanged id.
    for (const auto& e : sink.named("broadcast")) EXPECT_EQ(e.payload, note);

    // An empty announcement, or none, is not sent; failures do not end the loop.
    for (const Reply& reply : {Reply{200, R"({"broadcast": {"message": "", "text": ""}})"}, Reply{500, "<html/>", "text/html"},
                               Reply{200, R"({"broadcast": "text only"})"}}) {
        SCOPED_TRACE(reply.body);
        svc.set(PRICING, reply);
        const std::size_t checks = svc.count(PRICING);
        // Waiting for two checks lets one already under way with the previous reply finish before
        // the sink is cleared.
        ASSERT_TRUE(wait_until([&] { return svc.count(PRICING) >= checks + 2; }));
        sink.clear();
        const std::size_t later = svc.count(PRICING);
        ASSERT_TRUE(wait_until([&] { return svc.count(PRICING) >= later + 1; }));
        EXPECT_EQ(count_events("broadcast"), 0u);
    }
    // A broadcast with only a non-empty "message" is sent, and it shows the loop outlived the
    // failures.
    svc.set(PRICING, {200, json{{"broadcast", {{"message", "Indirim"}}}}.dump()});
    ASSERT_TRUE(wait_until([&] { return count_events("broadcast") >= 1; }));
}

TEST_F(AccountTest, EveryHistoryEntryIsReportedWithoutNameOrAddress) {
    svc.set(QP_LOG, {200, "{}"});
    // No size, not a folder and a file count of 0; the report sends size 0 and file_count 1.
    api->engine().history()._add_hist("recv", "secret-name.mov", nullptr, "10.1.2.3", "completed", "/tmp/x", false, 0);
    ASSERT_TRUE(wait_until([&] { return svc.count(QP_LOG) == 1; }));
    const auto anonymous = svc.seen(QP_LOG).at(0);
    EXPECT_FALSE(anonymous.authorization.has_value());
    // Whole-body equality shows the name, address and local path are left out of the report, and
    // without sign-in user_id is null and no Authorization header is sent.
    EXPECT_EQ(json::parse(anonymous.body), (json{{"user_id", nullptr},
                                                  {"device_id", core::get_device_id()},
                                                  {"direction", "recv"},
                                                  {"size", 0},
                                                  {"status", "completed"},
                                                  {"is_folder", 0},
                                                  {"file_count", 1}}));
    EXPECT_EQ(anonymous.body.find("secret-name"), std::string::npos);
    EXPECT_EQ(anonymous.body.find("10.1.2.3"), std::string::npos);

    sign_in_ok(svc);
    ASSERT_EQ(api->login("a@b.c", "pw")["success"], true);
    api->engine().history()._add_hist("send", "Album", 123456, "192.168.1.9", "failed", "/src/Album", true, 3);
    ASSERT_TRUE(wait_until([&] { return svc.count(QP_LOG) == 2; }));
    const auto signed_in = svc.seen(QP_LOG).at(1);
    EXPECT_EQ(signed_in.authorization, "Bearer " + TOKEN);
    // After sign-in the report carries the bearer token and the user id 7 from the sign-in answer.
    EXPECT_EQ(json::parse(signed_in.body), (json{{"user_id", 7},
                                                  {"device_id", core::get_device_id()},
                                                  {"direction", "send"},
                                                  {"size", 123456},
                                                  {"status", "failed"},
                                                  {"is_folder", 1},
                                                  {"file_count", 3}}));
}

TEST_F(AccountTest, ReportsStillUnderWayAreWaitedForWhenApiEnds) {
    // The fourth field holds the answer back for 300ms.
    svc.set(QP_LOG, {200, "{}", "application/json", 300ms});
    api->engine().history()._add_hist("recv", "a.txt", 1, "10.0.0.1", "completed");
    // Waiting for the request to arrive makes sure the reset below happens while the answer is
    // still held back.
    ASSERT_TRUE(wait_until([&] { return svc.count(QP_LOG) == 1; }));
    const auto started = std::chrono::steady_clock::now();
    api.reset();  // returns only after the report got its late answer
    // The bound is 200ms, not 300ms, because part of the delay has passed before the clock is
    // read.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
}  // namespace test
