// An Api whose service requests go to a loopback stand-in for the vendor's service, with a private
// data folder, a recording sink, a desktop that records the addresses given to the browser, and
// short pauses between heartbeats and announcement checks.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <memory>

#include "app/api.h"
#include "app/desktop.h"
#include "core/json_file.h"
#include "core/service.h"
#include "platform/paths.h"
#include "support/env_var.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace test {

using namespace std::chrono_literals;

inline const std::string LOGIN = "/auth-api.php?action=login";
inline const std::string HEARTBEAT = "/track-download.php?action=heartbeat";
inline const std::string VERSIONS = "/app-version.php?action=get";
inline const std::string PRICING = "/pricing-api.php?action=get_pricing";
inline const std::string QP_LOG = "/quillpath-api.php?action=qp_log";

// The browser stands in as a list of the addresses it was asked to open.
class BrowserDesktop : public app::PlainDesktop {
public:
    void open_in_browser(const std::string& url) override {
        std::lock_guard lk(m_);
        urls_.push_back(url);
    }
    std::vector<std::string> urls() {
        std::lock_guard lk(m_);
        return urls_;
    }

private:
    std::mutex m_;
    std::vector<std::string> urls_;
};

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env(test::DATA_HOME, platform::utf8_of(tmp.path() / "config"));
        api = make_api();
    }
    void TearDown() override { api.reset(); }

    std::unique_ptr<app::Api> make_api() {
        auto a = std::make_unique<app::Api>(&sink);
        a->engine().account().set_service(core::ServiceClient(svc.base(), {2s, 1s}));
        a->set_desktop(&desktop);
        a->engine().account().set_intervals(200ms, 300ms);
        return a;
    }

    std::filesystem::path auth_path() const { return tmp.path() / "config" / "Murrowick-Quillpath" / "auth.json"; }

    // The saved sign-in record, or null when there is none.
    core::json saved_auth() const {
        auto v = core::_load_json(auth_path());
        return v ? *v : core::json(nullptr);
    }

    // The saved record is there, readable by this user only (mode 0600). On Windows it inherits the
    // protection of the user's own data folder, which has no mode to look at.
    void expect_private_record() const {
        EXPECT_TRUE(std::filesystem::is_regular_file(auth_path()));
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(auth_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    }

    std::size_t count_events(const std::string& name) const { return sink.named(name).size(); }

    // Everything the page was sent, as one text, to look for what must never be in it.
    std::string all_events_text() const {
        std::string out;
        for (const auto& e : sink.events()) out += e.name + " " + e.payload.dump() + "\n";
        return out;
    }

    TempDir tmp;
    FakeService svc;  // outlives the Api, whose threads may still be asking it
    RecordingSink sink;
    BrowserDesktop desktop;
    std::unique_ptr<app::Api> api;
};

}  // namespace test
