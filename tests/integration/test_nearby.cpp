// Nearby receivers over real multicast on the loopback interface: listening receivers are found with
// their names and ports, a goodbye takes one off the list at once, a hidden one is never listed, and
// odd or flooding datagrams cost nothing but bounded memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "app/api.h"
#include "core/constants.h"
#include "core/nearby_message.h"
#include "net/nearby_socket.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using core::json;

namespace {

class Nearby : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env("VANTELO_NEARBY_IFACE", "127.0.0.1");
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        fs::create_directories(tmp.path() / "inbox");
        finder = std::make_unique<app::Api>(&sink);
        finder->engine().nearby().watch();
    }

    std::unique_ptr<app::Api> receiver(bool hidden = false) {
        auto api = std::make_unique<app::Api>();
        api->engine().phone().set_enabled(false);
        api->engine().nearby().set_hidden(hidden);
        const json r = api->start_listening((tmp.path() / "inbox").string(), "4321", 0);
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
        ports.push_back(r["port"].get<int>());
        return api;
    }

    // The listed receiver on `port`, or null (other tests' receivers may be listed too).
    json listed(int port) {
        for (const auto& r : finder->nearby())
            if (r["port"] == port && r["address"] == "127.0.0.1") return r;
        return nullptr;
    }

    test::TempDir tmp;
    test::RecordingSink sink;
    std::unique_ptr<app::Api> finder;
    std::vector<int> ports;
};

TEST_F(Nearby, ListeningReceiversAreFoundAndAGoodbyeRemovesOneAtOnce) {
    auto one = receiver();
    auto two = receiver();
    ASSERT_TRUE(test::wait_for([&] { return !listed(ports[0]).is_null() && !listed(ports[1]).is_null(); }, std::chrono::seconds(10)));
    const json first = listed(ports[0]);
    EXPECT_FALSE(first["name"].get<std::string>().empty());
    EXPECT_EQ(first["version"], core::APP_VERSION);
    EXPECT_EQ(first["self"], true);  // the same data folder: this device
    EXPECT_FALSE(first.contains("pin"));
    EXPECT_FALSE(sink.named("nearby_changed").empty());

    two->stop_listening();
    ASSERT_TRUE(test::wait_for([&] { return listed(ports[1]).is_null(); }, std::chrono::seconds(2)));  // well before it would age out
    EXPECT_FALSE(listed(ports[0]).is_null());
}

TEST_F(Nearby, AHiddenReceiverIsNeverListedAndTheSwitchIsRemembered) {
    auto hidden = receiver(true);
    auto seen = receiver();
    ASSERT_TRUE(test::wait_for([&] { return !listed(ports[1]).is_null(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(listed(ports[0]).is_null());

    EXPECT_EQ(seen->get_nearby_visible(), true);
    seen->set_nearby_visible(false);  // says goodbye
    ASSERT_TRUE(test::wait_for([&] { return listed(ports[1]).is_null(); }, std::chrono::seconds(2)));
    EXPECT_EQ(app::Api().get_nearby_visible(), false);  // kept in the data folder
    seen->set_nearby_visible(true);
    ASSERT_TRUE(test::wait_for([&] { return !listed(ports[1]).is_null(); }, std::chrono::seconds(10)));

    // A name of the user's choice replaces the host name at once, cleaned and kept.
    const json named = seen->set_nearby_name("  Studio\x1b PC  ");
    EXPECT_EQ(named["name"], "Studio\\x1b PC");
    ASSERT_TRUE(test::wait_for([&] {
        const json r = listed(ports[1]);  // null for a moment: a goodbye comes before the new name
        return r.is_object() && r["name"] == "Studio\\x1b PC";
    }, std::chrono::seconds(10)));
    EXPECT_EQ(app::Api().get_nearby_name()["custom"], true);
    seen->set_nearby_name("");
    EXPECT_EQ(seen->get_nearby_name()["name"], seen->get_nearby_name()["host_name"]);
}

TEST_F(Nearby, OddDatagramsAreIgnoredAndAFloodIsBounded) {
    net::NearbySocket raw;
    raw.send("{not json");
    raw.send(std::string(2000, '{'));
    raw.send(R"({"vantelo":1,"kind":"announce","name":"x","port":0,"version":"1","device":"d"})");
    for (int port = 1000; port < 1600; ++port)
        raw.send(core::nearby_datagram({"announce", "fake", port, "1", "fake-device"}));
    // Sent until heard: the flood may have filled the finder's buffer for a moment.
    const std::string last = core::nearby_datagram({"announce", "last", 2000, "1", "fake-device"});
    ASSERT_TRUE(test::wait_for([&] {
        raw.send(last);
        return !listed(2000).is_null();
    }, std::chrono::seconds(10)));
    EXPECT_LE(finder->nearby().size(), 256u);
    EXPECT_TRUE(listed(0).is_null());
    for (const auto& r : finder->nearby()) EXPECT_NE(r["name"], "x");
}

// A query is answered at once, but a flood of queries gets a few answers, not one each.
TEST_F(Nearby, AFloodOfQueriesGetsFewAnswers) {
    auto one = receiver();
    net::NearbySocket raw;
    const std::string query = core::nearby_datagram({"query", "", 0, "", ""});
    int answers = 0;
    auto count_answers_for = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        std::string got, from;
        while (std::chrono::steady_clock::now() < end) {
            if (!raw.receive(got, from, std::chrono::milliseconds(50))) continue;
            const auto m = core::parse_nearby(got);
            if (m && m->kind == "announce" && m->port == ports[0]) ++answers;
        }
    };
    count_answers_for(std::chrono::milliseconds(300));  // the announcement of the start
    answers = 0;
    raw.send(query);
    count_answers_for(std::chrono::milliseconds(200));
    EXPECT_GE(answers, 1);  // at once
    EXPECT_LE(answers, 2);  // another test's query may have come too

    // 300 queries in about a second, in bursts read in between: every socket in the group hears them
    // all, and an unread buffer would drop the answers this test counts.
    answers = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int burst = 0; burst < 20; ++burst) {
        for (int i = 0; i < 15; ++i) raw.send(query);
        count_answers_for(std::chrono::milliseconds(50));
    }
    count_answers_for(std::chrono::milliseconds(300));
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 8);  // one per quarter second at the most, a periodic one, another test's query
}

}  // namespace
