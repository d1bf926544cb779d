// No component emits while it holds its lock: a sink may call back into the engine from inside
// emit, on the emitting thread (the tests' sink answers prompts there). This sink asks every component
// something at every event, so an event emitted under a component's lock would hang the run here.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

namespace {

class ReenteringSink : public test::RecordingSink {
public:
    app::Api* api = nullptr;
    void emit(const std::string& event, const json& payload) noexcept override {
        if (app::Api* a = api) {
            app::Engine& e = a->engine();
            (void)e.receiver().state();
            (void)e.prompts().open();
            (void)e.transfers().running();
            (void)e.nearby().list();
            (void)e.security().get();
            (void)e.account().record();
            (void)e.bridge().status();
            (void)e.phone().tunnel_stop();  // takes the phone's lock; no link is open here
        }
        RecordingSink::emit(event, payload);
    }
};

TEST(EngineLocks, EveryEventLeavesTheEngineFreeToBeCalledFromTheSink) {
    test::TempDir tmp;
    test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
    test::set_env("VANTELO_NEARBY_IFACE", "127.0.0.1");
    const fs::path inbox = tmp.path() / "inbox", src = tmp.path() / "src";
    fs::create_directories(inbox);
    test::write_file(src / "album" / "a.txt", "first");
    test::write_file(src / "album" / "b.txt", std::string(300000, 'b'));

    ReenteringSink rsink, ssink;
    std::string address = "10.1.1.1";
    std::mutex address_lock;
    {
        app::Api receiver(&rsink), sender(&ssink);
        rsink.api = &receiver;
        ssink.api = &sender;
        rsink.on_incoming = [&](const json& p) { receiver.answer_incoming(p["rid"], true); };
        receiver.engine().phone().set_port(0);
        receiver.engine().bridge().set_port(0);
        receiver.engine().bridge().start();
        receiver.engine().address().set_source(
            [&] {
                std::lock_guard lk(address_lock);
                return address;
            },
            20ms);
        receiver.engine().address().watch();
        sender.engine().nearby().watch();

        const json started = receiver.start_listening(inbox.string(), "4321", 0);
        ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
        EXPECT_TRUE(rsink.wait_event("phone_ready"));
        EXPECT_TRUE(ssink.wait_event("nearby_changed"));
        {
            std::lock_guard lk(address_lock);
            address = "10.1.1.2";
        }
        EXPECT_TRUE(rsink.wait_event("address_changed"));

        ASSERT_TRUE(sender.send_file((src / "album").string(), "127.0.0.1", started["port"], "4321")["ok"].get<bool>());
        EXPECT_EQ(ssink.wait_send_end()["state"], "done");
        EXPECT_TRUE(rsink.wait_event("recv_done"));
        EXPECT_EQ(test::read_file(inbox / "album" / "b.txt").size(), 300000u);

        receiver.set_nearby_visible(false);
        receiver.stop_listening();
        EXPECT_TRUE(rsink.wait_event("phone_off"));
        rsink.api = nullptr;  // the engines go next: their last events need no answer
        ssink.api = nullptr;
    }
    for (const char* event : {"incoming", "recv_progress", "history_changed", "log"})
        EXPECT_FALSE(rsink.named(event).empty()) << event;
}

}  // namespace
