// Two Api objects in one process, a receiver listening on a free loopback port and a sender, with
// recording sinks and a private data folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/api.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace test {

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        inbox = tmp.path() / "inbox";
        src = tmp.path() / "src";
        std::filesystem::create_directories(inbox);
        std::filesystem::create_directories(src);
        receiver = std::make_unique<app::Api>(&rsink);
        receiver->engine().phone().set_port(0);  // its phone server on a free port: test processes run side by side
        sender = std::make_unique<app::Api>(&ssink);
        rsink.on_incoming = [this](const core::json& p) {
            ++prompts;
            receiver->answer_incoming(p["rid"], accept.load());
        };
        const core::json r = receiver->start_listening(platform::utf8_of(inbox), PIN, 0);
        ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
        port = r["port"].get<int>();
    }

    void TearDown() override {
        sender.reset();
        receiver.reset();
    }

    // Sends through the real sender and returns its final status payload.
    core::json send(const std::filesystem::path& path, const std::string& pin = PIN) {
        ssink.clear();
        const std::size_t received_before = rsink.named("recv_done").size();
        const core::json started = sender->send_file(platform::utf8_of(path), "127.0.0.1", port, pin);
        EXPECT_TRUE(started["ok"].get<bool>()) << started.dump();
        core::json end = ssink.wait_send_end();
        sender->engine().sender().join();
        // The receiver records its side after the closing message; wait for that too.
        if (end["state"] == "done")
            rsink.wait_for([&](const std::vector<Event>& evs) {
                std::size_t n = 0;
                for (auto& e : evs) n += e.name == "recv_done";
                return n > received_before;
            });
        return end;
    }

    // Entries of the shared history with the given direction.
    std::vector<core::json> history(const std::string& dir) {
        std::vector<core::json> out;
        for (auto& e : receiver->get_history())
            if (e["dir"] == dir) out.push_back(e);
        return out;
    }

    static constexpr const char* PIN = "4321";
    TempDir tmp;
    std::filesystem::path inbox, src;
    RecordingSink rsink, ssink;
    std::unique_ptr<app::Api> receiver, sender;
    std::atomic<bool> accept{true};
    std::atomic<int> prompts{0};
    int port = 0;
};

}  // namespace test
