// Starts and stops of listening arriving at once from several threads (page calls each run on their
// own): whatever order they take, the phone server and the nearby announcement end up matching the
// last one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "app/api.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* TOOL_MISSING = "cloudflared not found - remote link is unavailable in this install";
constexpr const char* NOT_STARTED = "Start receive mode first";

TEST(ListeningChanges, InterleavedStartsAndStopsLeaveThePhoneAndTheAnnouncementMatchingTheLastChange) {
    test::TempDir tmp;
    test::set_env("VANTELO_NEARBY_IFACE", "127.0.0.1");
    test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
    const fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(inbox);

    app::Api finder;
    finder.engine().nearby().watch();
    test::RecordingSink sink;
    app::Api api(&sink);
    api.engine().phone().set_port(0);
    // No tool: a remote link then fails in its own words while the phone server runs, and is refused
    // while it does not, which tells the two apart without a tunnel.
    api.engine().phone().set_tunnel_finder([] { return std::optional<std::string>(); });

    // This device's receivers heard by the finder (the two share the data folder).
    auto own_listed = [&] {
        std::size_t n = 0;
        for (const auto& r : finder.nearby())
            if (r["self"] == true && r["address"] == "127.0.0.1") ++n;
        return n;
    };

    enum Op { START, STOP, REANNOUNCE };
    const Op plans[][3] = {{START, STOP, STOP}, {START, STOP, REANNOUNCE}, {STOP, START, START},
                           {START, START, STOP}, {REANNOUNCE, STOP, START}};
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto& plan = plans[round % std::size(plans)];
        std::latch go(std::size(plan));
        std::vector<std::thread> threads;
        for (const Op op : plan) {
            threads.emplace_back([&, op] {
                go.arrive_and_wait();
                if (op == START) EXPECT_TRUE(api.start_listening(inbox.string(), "4321", 0)["ok"].get<bool>());
                else if (op == STOP) api.stop_listening();
                else api.set_nearby_visible(true);
            });
        }
        for (auto& t : threads) t.join();

        const bool on = api.engine().receiver().state().listening;
        EXPECT_EQ(api.phone_tunnel_start()["error"], on ? TOOL_MISSING : NOT_STARTED) << "round " << round;
        // An announcement going while nothing listens is heard again and again; a stopped one has
        // said goodbye.
        const std::size_t expected = on ? 1 : 0;
        EXPECT_TRUE(test::wait_for([&] { return own_listed() == expected; }, 3s))
            << "round " << round << ": listening " << on << ", listed " << own_listed();
        if (HasFailure()) break;
    }

    api.stop_listening();
    EXPECT_EQ(api.phone_tunnel_start()["error"], NOT_STARTED);
    EXPECT_TRUE(test::wait_for([&] { return own_listed() == 0; }, 3s));
}

}  // namespace
