// The service client against a loopback stand-in for the vendor's service.
#include "core/service.h"

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "support/fake_service.h"

using core::json;
using core::ServiceClient;
using test::FakeService;
using test::Reply;
using test::dead_base;
using namespace std::chrono_literals;

namespace {

// The paths that the client's named calls request. Replies are registered under these exact
// strings, and requests are read back by them.
const std::string LOGIN = "/auth-api.php?action=login";
const std::string HEARTBEAT = "/track-download.php?action=heartbeat";
const std::string VERSIONS = "/app-version.php?action=get";
const std::string PRICING = "/pricing-api.php?action=get_pricing";
const std::string QP_LOG = "/quillpath-api.php?action=qp_log";

// Short time-outs keep the slow-answer cases fast; the client's behaviour is the same.
ServiceClient client_for(const FakeService& svc) { return ServiceClient(svc.base(), {2s, 1s}); }

struct OutcomeCase {
    const char* what;
    Reply reply;
    int status;
    json body;  // expected body; for status 0 only `error` being a non-empty text is checked
};

// Each row gets a fresh fake service, and _api is given a 500ms per-call time-out. Status 0 marks
// a transport failure, whose body is only an error text.
TEST(ServiceApi, OutcomeTable) {
    const OutcomeCase cases[] = {
        {"2xx JSON", {200, R"({"a": [1, "x"]})"}, 200, json{{"a", {1, "x"}}}},
        {"2xx scalar JSON", {201, "17"}, 201, json(17)},
        {"2xx not JSON", {202, "hello <b>", "text/html"}, 202, json{{"raw", "hello <b>"}}},
        {"204 without body", {204, ""}, 204, json{{"raw", ""}}},
        {"error with JSON", {401, R"({"error": "nope"})"}, 401, json{{"error", "nope"}}},
        {"error with HTML", {500, "<html>oops</html>", "text/html"}, 500, json(nullptr)},
        {"error without body", {404, ""}, 404, json(nullptr)},
        {"no answer", Reply{.drop = true}, 0, {}},
        {"answer later than the time-out", Reply{.delay = 3s}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService svc;
        svc.set("/x.php?action=y", c.reply);
        const auto started = std::chrono::steady_clock::now();
        // Returns the status and a body: parsed JSON when the text parses, otherwise the text
        // wrapped as raw for 2xx or null for an error status, as the rows show.
        const auto [st, body] = client_for(svc)._api("/x.php?action=y", std::nullopt, std::nullopt, "GET", 500ms);
        EXPECT_EQ(st, c.status);
        // A dropped answer or one delayed 3s must give status 0 and a one-key object with a
        // non-empty error. The call must also return before 2500ms, well before the delayed reply
        // could arrive.
        if (c.status == 0) {
            ASSERT_TRUE(body.is_object());
            EXPECT_EQ(body.size(), 1u);
            ASSERT_TRUE(body.contains("error") && body["error"].is_string());
            EXPECT_FALSE(body["error"].get<std::string>().empty());
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        } else {
            EXPECT_EQ(body, c.body);
        }
        // Exactly one request reaches the service, so a failed or slow call is not retried.
        EXPECT_EQ(svc.seen().size(), 1u);
    }
}

TEST(ServiceApi, NoServerGivesStatusZeroWithTheFailureText) {
    // dead_base gives an address with no server. The error is checked only for "onnect", so a
    // failure text with either capitalisation of connect passes.
    const auto [st, body] = ServiceClient(dead_base())._api("/x.php");
    EXPECT_EQ(st, 0);
    ASSERT_TRUE(body.contains("error"));
    EXPECT_NE(body["error"].get<std::string>().find("onnect"), std::string::npos) << body.dump();
}

TEST(ServiceApi, RequestShape) {
    FakeService svc;
    const json payload{{"b", 1}, {"a", "\xc5\x9f"}};  // field order and non-ASCII as the data files write them
    client_for(svc)._api("/p.php?action=post", payload, std::string("tok-1"));
    client_for(svc)._api("/p.php?action=get", std::nullopt, std::string(""), "GET");
    client_for(svc)._api("/p.php?action=none", payload, std::nullopt);

    const auto post = svc.seen("/p.php?action=post").at(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.content_type, "application/json");
    EXPECT_EQ(post.accept, "application/json");
    EXPECT_EQ(post.authorization, "Bearer tok-1");
    EXPECT_EQ(post.body, core::dump_file_style(payload));
    EXPECT_EQ(post.body, R"({"b": 1, "a": "\u015f"})");

    const auto get = svc.seen("/p.php?action=get").at(0);
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.content_type, "application/json");
    EXPECT_EQ(get.accept, "application/json");
    // An empty token string sends no Authorization header at all, the same as passing no token.
    EXPECT_FALSE(get.authorization.has_value());
    EXPECT_EQ(get.body, "");

    EXPECT_FALSE(svc.seen("/p.php?action=none").at(0).authorization.has_value());
}

TEST(ServiceApi, TokenThatWouldBreakTheHeaderIsNotSent) {
    FakeService svc;
    // A token containing CR LF makes the call fail with status 0 before any request is made, so
    // the token cannot add header lines.
    const auto [st, body] = client_for(svc)._api("/p.php", json::object(), std::string("t\r\nX-Evil: 1"));
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(svc.seen().empty());
}

TEST(ServiceApi, BodiesDecodeAsUtf8WithReplacement) {
    FakeService svc;
    // Invalid bytes become U+FFFD (EF BF BD) both inside parsed JSON strings and in raw text. The
    // C3 cut short by "(" is replaced the same way.
    svc.set("/j", {200, "{\"m\": \"a\xff" "b\"}"});
    svc.set("/r", {200, "caf\xc3\xa9 \xc3(", "text/plain"});
    const auto client = client_for(svc);
    EXPECT_EQ(client._api("/j", std::nullopt, std::nullopt, "GET").second, json({{"m", "a\xef\xbf\xbd" "b"}}));
    EXPECT_EQ(client._api("/r", std::nullopt, std::nullopt, "GET").second,
              json({{"raw", "caf\xc3\xa9 \xef\xbf\xbd("}}));
}

TEST(ServiceDecode, ReplacesEachInvalidSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xc3\xa7\xe2\x9c\x85", "\xc3\xa7\xe2\x9c\x85"},           // valid two- and three-byte
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                   // valid four-byte
        {"a\x80z", "a\xef\xbf\xbdz"},                                // stray continuation byte
        {"a\xe2\x9c", "a\xef\xbf\xbd"},                              // truncated at the end
        {"\xe2\x9c" "b", "\xef\xbf\xbd" "b"},                        // truncated before ASCII
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong form
        {std::string("x\0y", 3), std::string("x\0y", 3)},            // NUL survives
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::decode_utf8_lossy(in), out) << json(out).dump();
}

// null, false, zeros, the empty string, the empty array and the empty object are unset. -1, 0.5,
// and an object whose only value is null all count as set.
TEST(ServiceIsSet, Table) {
    const std::pair<json, bool> cases[] = {
        {nullptr, false}, {false, false}, {true, true},  {0, false},   {0.0, false},
        {-1, true},       {0.5, true},    {"", false},   {"x", true},  {json::array(), false},
        {json{1}, true},  {json::object(), false},       {json{{"k", nullptr}}, true},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(core::is_set(v), expected) << v.dump();
}

// On success only success, token and user are kept: extra is dropped, missing fields become null
// and 1 becomes true. Any status other than 200, a non-JSON body or a non-object gives the fixed
// message with the status; otherwise a non-empty error is the message, falling back to message.
TEST(ServiceLogin, SuccessAndFailureMessages) {
    struct Case {
        const char* what;
        Reply reply;
        json expected;
    };
    const Case cases[] = {
        {"success",
         {200, R"({"success": true, "token": "T", "user": {"id": 5, "email": "e@x"}, "extra": 1})"},
         json{{"success", true}, {"token", "T"}, {"user", {{"id", 5}, {"email", "e@x"}}}}},
        {"success without token or user", {200, R"({"success": 1})"},
         json{{"success", true}, {"token", nullptr}, {"user", nullptr}}},
        {"refused with error text", {401, R"({"error": "Sifre yanlis"})"},
         json{{"success", false}, {"message", "Sifre yanlis"}}},
        {"refused with message only", {200, R"({"success": false, "error": "", "message": "Hesap yok"})"},
         json{{"success", false}, {"message", "Hesap yok"}}},
        {"server error page", {500, "<html>err</html>", "text/html"},
         json{{"success", false}, {"message", "Giris basarisiz (HTTP 500)"}}},
        {"success status, not JSON", {200, "welcome", "text/plain"},
         json{{"success", false}, {"message", "Giris basarisiz (HTTP 200)"}}},
        {"JSON that is not an object", {403, R"(["error"])"},
         json{{"success", false}, {"message", "Giris basarisiz (HTTP 403)"}}},
        {"2xx other than 200", {201, R"({"success": true, "token": "T"})"},
         json{{"success", false}, {"message", "Giris basarisiz (HTTP 201)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService svc;
        svc.set(LOGIN, c.reply);
        EXPECT_EQ(client_for(svc).api_login("e@x", "pw"), c.expected);
        const auto seen = svc.seen(LOGIN).at(0);
        EXPECT_EQ(seen.method, "POST");
        // The login body always sends email then password, with no Authorization header.
        EXPECT_EQ(seen.body, R"({"email": "e@x", "password": "pw"})");
        EXPECT_FALSE(seen.authorization.has_value());
    }
}

TEST(ServiceLogin, WithoutNetworkTheFailureTextIsTheMessage) {
    const json r = ServiceClient(dead_base()).api_login("e@x", "pw");
    EXPECT_EQ(r["success"], false);
    ASSERT_TRUE(r["message"].is_string());
    EXPECT_NE(r["message"].get<std::string>().find("onnect"), std::string::npos) << r.dump();
}

// Only status 200 counts as success for both calls, whatever the body. 204, 201, 500 and a dropped
// connection all give false.
TEST(ServiceRequests, HeartbeatAndReportSucceedOnlyOn200) {
    const std::pair<Reply, bool> cases[] = {
        {{200, "{}"}, true},  {{200, "ok", "text/plain"}, true}, {{204, ""}, false},
        {{201, "{}"}, false}, {{500, "{}"}, false},              {Reply{.drop = true}, false},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.status);
        FakeService svc;
        svc.set(HEARTBEAT, reply);
        svc.set(QP_LOG, reply);
        const auto client = client_for(svc);
        EXPECT_EQ(client.api_heartbeat(json{{"device_id", "d"}}, std::string("tok")), expected);
        EXPECT_EQ(client.api_qp_log(json{{"user_id", nullptr}}, std::nullopt), expected);
    }
    const ServiceClient offline(dead_base());
    EXPECT_FALSE(offline.api_heartbeat(json::object(), std::string("tok")));
    EXPECT_FALSE(offline.api_qp_log(json::object(), std::nullopt));
}

TEST(ServiceRequests, HeartbeatAndReportCarryTheTokenOnlyWhenGiven) {
    FakeService svc;
    const auto client = client_for(svc);
    client.api_heartbeat(json{{"device_id", "d"}}, std::string("tok"));
    client.api_qp_log(json{{"size", 3}}, std::string("tok"));
    client.api_qp_log(json{{"size", 4}}, std::nullopt);
    // An empty token is treated like no token, so no Authorization header is sent.
    client.api_qp_log(json{{"size", 5}}, std::string(""));

    const auto hb = svc.seen(HEARTBEAT).at(0);
    EXPECT_EQ(hb.method, "POST");
    EXPECT_EQ(hb.authorization, "Bearer tok");
    EXPECT_EQ(hb.body, R"({"device_id": "d"})");
    const auto logs = svc.seen(QP_LOG);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].authorization, "Bearer tok");
    EXPECT_FALSE(logs[1].authorization.has_value());
    EXPECT_FALSE(logs[2].authorization.has_value());
    EXPECT_EQ(logs[1].body, R"({"size": 4})");
}

// The client is given time-outs of 3s and 300ms. A login answered after 1s succeeds while a
// heartbeat with the same delay fails, so sign-in uses the longer limit.
TEST(ServiceRequests, SignInWaitsLongerThanTheBackgroundRequests) {
    FakeService svc;
    svc.set(LOGIN, {200, R"({"success": true, "token": "T"})", "application/json", 1s});
    svc.set(HEARTBEAT, {200, "{}", "application/json", 1s});
    const ServiceClient client(svc.base(), {3s, 300ms});
    EXPECT_EQ(client.api_login("a", "b")["success"], true);
    EXPECT_FALSE(client.api_heartbeat(json::object(), std::string("t")));
}

// The versions object is returned only for status 200, an object body and a true success. A false
// or missing success, missing versions, an array, an error status or HTML all give nullopt.
TEST(ServiceRequests, AppVersion) {
    const json versions{{"vantelo", {{"version", "1.3.0"}, {"url", "https://x/d"}}}};
    const std::pair<Reply, std::optional<json>> cases[] = {
        {{200, json{{"success", true}, {"versions", versions}}.dump()}, versions},
        {{200, json{{"success", false}, {"versions", versions}}.dump()}, std::nullopt},
        {{200, json{{"versions", versions}}.dump()}, std::nullopt},
        {{200, R"({"success": true})"}, std::nullopt},
        {{200, json::array({versions}).dump()}, std::nullopt},
        {{500, json{{"success", true}, {"versions", versions}}.dump()}, std::nullopt},
        {{200, "<html/>", "text/html"}, std::nullopt},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.body);
        FakeService svc;
        svc.set(VERSIONS, reply);
        EXPECT_EQ(client_for(svc).api_app_version(), expected);
        const auto seen = svc.seen(VERSIONS).at(0);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_FALSE(seen.authorization.has_value());
    }
    EXPECT_EQ(ServiceClient(dead_base()).api_app_version(), std::nullopt);
}

// The broadcast value is returned as it is, object or string, for status 200 with an object body.
// A null or missing broadcast, a 404 or an array body give nullopt.
TEST(ServiceRequests, Broadcast) {
    const json note{{"message", "Kampanya"}, {"level", "info"}};
    const std::pair<Reply, std::optional<json>> cases[] = {
        {{200, json{{"plans", json::array()}, {"broadcast", note}}.dump()}, note},
        {{200, json{{"broadcast", "text"}}.dump()}, json("text")},
        {{200, json{{"broadcast", nullptr}}.dump()}, std::nullopt},
        {{200, R"({"plans": []})"}, std::nullopt},
        {{404, json{{"broadcast", note}}.dump()}, std::nullopt},
        {{200, "[1]"}, std::nullopt},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.body);
        FakeService svc;
        svc.set(PRICING, reply);
        EXPECT_EQ(client_for(svc).api_broadcast(), expected);
        EXPECT_EQ(svc.seen(PRICING).at(0).method, "GET");
    }
    EXPECT_EQ(ServiceClient(dead_base()).api_broadcast(), std::nullopt);
}

}  // namespace
