// The engine goes away in the middle of each long operation: a transfer (at either end), an accept
// prompt, a remote link's start, a sign-in. Stopping first wakes every wait, then the threads are
// joined, so each destruction ends while the operation is still under way; every wait here is bounded
// and nothing is timed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "app/api.h"
#include "core/service.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/recording_sink.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/tool_script.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* PIN = "4321";

class EngineShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        fs::create_directories(inbox);
        fs::create_directories(src);
        receiver = std::make_unique<app::Api>(&rsink);
        receiver->engine().phone().set_port(0);
        sender = std::make_unique<app::Api>(&ssink);
        const json r = receiver->start_listening(inbox.string(), PIN, 0);
        ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
        port = r["port"].get<int>();
    }

    // Destroys `api` on a thread of its own. With `held`, a thread of the operation is held in the
    // sink at that moment: it is let go once the engine has begun to stop, so the shutdown meets the
    // operation under way.
    static void destroy(std::unique_ptr<app::Api>& api, std::latch* held = nullptr) {
        app::Engine& engine = api->engine();
        std::thread closer([&api] { api.reset(); });
        if (held) {
            // The engine lives on until the held thread has been let go and joined.
            EXPECT_TRUE(test::wait_for([&] { return engine.closing(); }, 20s));
            held->count_down();
        }
        closer.join();
    }

    // A file large enough that its transfer is under way when the first progress is reported.
    fs::path big_file() {
        const fs::path p = src / "big.bin";
        std::ofstream(p).close();
        fs::resize_file(p, 256u << 20);
        return p;
    }

    // Holds the emitting thread at the first event `name` until `release` is counted down.
    static void hold_at_first(test::RecordingSink& sink, const std::string& name, std::latch& reached,
                              std::latch& release) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        sink.on_event = [&reached, &release, name, first](const std::string& event, const json&) {
            if (event != name || !first->exchange(false)) return;
            reached.count_down();
            release.wait();
        };
    }

    test::TempDir tmp;
    fs::path inbox = tmp.path() / "inbox";
    fs::path src = tmp.path() / "src";
    test::RecordingSink rsink, ssink;
    std::unique_ptr<app::Api> receiver, sender;
    int port = 0;
};

TEST_F(EngineShutdown, TheReceivingEngineGoesDuringATransferAndTheSenderHearsOfIt) {
    rsink.on_incoming = [this](const json& p) { receiver->answer_incoming(p["rid"], true); };
    std::latch reached(1), release(1);
    hold_at_first(rsink, "recv_progress", reached, release);
    ASSERT_TRUE(sender->send_file(big_file().string(), "127.0.0.1", port, PIN)["ok"].get<bool>());
    reached.wait();
    destroy(receiver, &release);
    EXPECT_EQ(ssink.wait_send_end()["state"], "error");
    EXPECT_FALSE(fs::exists(inbox / "big.bin"));
}

TEST_F(EngineShutdown, TheSendingEngineGoesDuringATransferAndTheReceiverKeepsWhatArrived) {
    rsink.on_incoming = [this](const json& p) { receiver->answer_incoming(p["rid"], true); };
    std::latch reached(1), release(1);
    hold_at_first(ssink, "send_progress", reached, release);
    ASSERT_TRUE(sender->send_file(big_file().string(), "127.0.0.1", port, PIN)["ok"].get<bool>());
    reached.wait();
    destroy(sender, &release);
    ASSERT_TRUE(rsink.wait_event("recv_end"));
    EXPECT_EQ(rsink.named("recv_end").front().payload["state"], "error");
    EXPECT_FALSE(fs::exists(inbox / "big.bin"));
    EXPECT_EQ(receiver->get_history().at(0)["status"], "failed") << "the cut receive is recorded";
}

TEST_F(EngineShutdown, AnOpenPromptIsDeclinedWhenTheEngineGoes) {
    test::write_file(src / "a.txt", "abc");
    ASSERT_TRUE(sender->send_file((src / "a.txt").string(), "127.0.0.1", port, PIN)["ok"].get<bool>());
    ASSERT_TRUE(rsink.wait_event("incoming"));  // nobody answers it
    destroy(receiver);
    const json end = ssink.wait_send_end();
    ASSERT_FALSE(end.is_null()) << "the sender heard no end";
    EXPECT_NE(end["state"], "done");
    EXPECT_FALSE(fs::exists(inbox / "a.txt"));
}

TEST_F(EngineShutdown, ARemoteLinkStartingWithItsToolIsClosedAndTheToolEnds) {
    const fs::path pid_file = tmp.path() / "pid";
    // Starts, says nothing and never gives an address: the start would wait its whole minute.
    const fs::path tool = test::write_tool_script(tmp.path() / "cloudflared",
                                                  "echo $$ > '" + platform::utf8_of(pid_file) + "'\nexec sleep 600\n");
    receiver->engine().phone().set_tunnel_finder([tool] { return std::optional<std::string>(platform::utf8_of(tool)); });
    ASSERT_TRUE(rsink.wait_event("phone_ready"));
    std::promise<json> started;
    receiver->workers().spawn([&] { started.set_value(receiver->phone_tunnel_start()); });  // as a page call
    ASSERT_TRUE(test::wait_for([&] { return !test::read_file(pid_file).empty(); }, 20s));
    const int tool_pid = std::stoi(test::read_file(pid_file));
    destroy(receiver);
    EXPECT_EQ(started.get_future().get(), (json{{"ok", false}, {"error", "Remote link closed"}}));
    EXPECT_TRUE(test::wait_for([&] { return !platform::process_alive(tool_pid); }, 20s)) << "the tool still runs";
}

TEST_F(EngineShutdown, ASignInWaitingForTheServiceEndsUnsuccessful) {
    test::SilentServer service;
    receiver->engine().account().set_service(core::ServiceClient(service.base() + "/api"));
    std::promise<json> signed_in;
    receiver->workers().spawn([&] { signed_in.set_value(receiver->login("a@b.example", "pw")); });  // as a page call
    ASSERT_TRUE(test::wait_for([&] { return service.accepted() > 0; }, 20s));
    destroy(receiver);
    EXPECT_EQ(signed_in.get_future().get().value("success", true), false);
}

}  // namespace
