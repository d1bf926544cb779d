// Closing ends every wait at once: requests to a service that never answers, and the public-address
// lookup, give up within a second of the Api (or its owner) going away.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/api.h"
#include "core/addresses.h"
#include "core/service.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/recording_sink.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using test::SilentServer;

TEST(Shutdown, ClosingTheApiEndsASignInThatWaitsForTheService) {
    test::TempDir tmp;
    // Points the data folder at a temporary directory, so the Api's files stay out of the user's
    // own data.
    test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path()));
    SilentServer silent;
    test::RecordingSink sink;
    auto api = std::make_unique<app::Api>(&sink);
    api->engine().account().set_service(core::ServiceClient(silent.base() + "/api"));
    // The sign-in runs on its own thread against a service that never answers, so it blocks until
    // something ends it.
    auto login = std::async(std::launch::async, [&] { return api->login("a@b.example", "pw"); });
    // Gives the sign-in time to be waiting on the service before the close begins.
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    // The Api is destroyed on another thread so the test can time how long the sign-in takes to
    // return, even if destruction itself takes a while.
    std::thread closer([&] { api.reset(); });
    EXPECT_EQ(login.wait_for(2s), std::future_status::ready) << "the sign-in still waits";
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Defaults to true, so a reply without success also fails the check.
    EXPECT_EQ(login.get().value("success", true), false);
}

TEST(Shutdown, APublicAddressLookupEndsWhenCancelled) {
    SilentServer silent;
    std::atomic<bool> cancel{false};
    auto lookup = std::async(std::launch::async, [&] {
        // Both addresses are silent and the timeout is ten seconds, so only the cancel flag can
        // end the lookup within the limit checked below.
        return core::get_public_ip({silent.base(), silent.base()}, 10s, &cancel);
    });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    cancel = true;
    ASSERT_EQ(lookup.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(lookup.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
