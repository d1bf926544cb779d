// The data folder and its records: location, sign-in record, device id, shipped files.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/data_dir.h"
#include "core/json_file.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace {

using test::EnvVar;

namespace fs = std::filesystem;
using core::json;

// Points an environment variable elsewhere for one test and restores it afterwards.
class DataDir : public ::testing::Test {
protected:
    // Members start in order: base exists before xdg points the data-folder variable at it, and
    // data names the folder expected inside it. On teardown xdg is restored before base is
    // removed.
    test::TempDir base;
    EnvVar xdg{test::DATA_HOME, base.path().string()};
    fs::path data = base.path() / "Murrowick-Quillpath";

    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(DataDir, FolderUnderTheUsersDataFolderComesBackWhenDeleted) {
    // app_data_dir both returns the folder and creates it; save_auth below creates it again after
    // it has been removed.
    EXPECT_EQ(core::app_data_dir(), data);
    EXPECT_TRUE(fs::is_directory(data));
    fs::remove_all(data);
    core::save_auth(json{{"token", "t"}});
    EXPECT_TRUE(fs::is_regular_file(data / "auth.json"));
}

TEST_F(DataDir, WithoutTheDataFolderVariableTheHomeFolderServes) {
    test::TempDir home;
#ifdef _WIN32
    const EnvVar home_var("USERPROFILE", home.path().string());
    const fs::path expected = home.path() / "Murrowick-Quillpath";
#else
    const EnvVar home_var("HOME", home.path().string());
    const fs::path expected = home.path() / ".config" / "Murrowick-Quillpath";
#endif
    // An empty data-folder variable counts as unset, so the home folder is used, with ".config"
    // added on POSIX.
    const EnvVar empty(test::DATA_HOME, "");
    EXPECT_EQ(core::home_dir(), home.path());
    EXPECT_EQ(core::app_data_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(DataDir, UncreatableFolderIsStillReturned) {
    // A regular file where the data folder's parent should be makes creating the folder fail.
    write(base.path() / "blocker", "a file where a folder should be");
    const EnvVar blocked(test::DATA_HOME, (base.path() / "blocker").string());
    // The path is still returned although it cannot exist, and the calls below degrade instead of
    // throwing.
    EXPECT_EQ(core::app_data_dir(), base.path() / "blocker" / "Murrowick-Quillpath");
    EXPECT_FALSE(core::load_auth());
    EXPECT_NO_THROW(core::save_auth(json{{"token", "t"}}));
    EXPECT_FALSE(core::get_device_id().empty());
}

TEST_F(DataDir, AuthRecordLifecycle) {
    EXPECT_FALSE(core::load_auth());
    const json record = {{"token", "secret"}, {"user", {{"id", "7"}, {"email", "a@b.c"}}}};
    core::save_auth(record);
    EXPECT_EQ(core::load_auth(), record);
#ifndef _WIN32  // mode bits are POSIX's: on Windows the file takes the protection of the user's data folder
    struct stat st {};
    ASSERT_EQ(::stat((data / "auth.json").c_str(), &st), 0);
    // Owner read and write only, so no other user can read the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    core::clear_auth();
    EXPECT_FALSE(fs::exists(data / "auth.json"));
    EXPECT_NO_THROW(core::clear_auth());
}

TEST_F(DataDir, DamagedAuthMeansSignedOutUntilNextSave) {
    // Unparsable text and JSON that is not an object (array, string, null) all count as signed
    // out.
    for (const std::string text : {"{not json", "[1, 2]", "\"token\"", "null"}) {
        write(data / "auth.json", text);
        EXPECT_FALSE(core::load_auth()) << text;
    }
    core::save_auth(json{{"token", nullptr}, {"user", json::object()}});
    // A null token and an empty user come back exactly as they were saved.
    EXPECT_EQ(core::load_auth(), json({{"token", nullptr}, {"user", json::object()}}));
}

TEST_F(DataDir, DeviceIdIsMadeOnceAndKept) {
    const std::string id = core::get_device_id();
    // Version-4 UUID text: 36 characters, a 4 opening the third group, and 8, 9, a or b opening
    // the fourth.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(core::get_device_id(), id);
    EXPECT_EQ(core::_load_json(data / "device.json"), json({{"device_id", id}}));
}

TEST_F(DataDir, BadDeviceRecordIsReplaced) {
    // An empty string, a number, an array and unparsable text each get a fresh 36-character id
    // written back.
    for (const std::string text : {R"({"device_id": ""})", R"({"device_id": 5})", "[]", "garbage"}) {
        write(data / "device.json", text);
        const std::string id = core::get_device_id();
        EXPECT_EQ(id.size(), 36u) << text;
        EXPECT_EQ(core::_load_json(data / "device.json"), json({{"device_id", id}})) << text;
    }
    write(data / "device.json", R"({"device_id": "kept-as-is", "other": 1})");
    // A non-empty string is kept as it is, even when it looks nothing like a UUID and sits beside
    // other keys.
    EXPECT_EQ(core::get_device_id(), "kept-as-is");
}

TEST_F(DataDir, ConcurrentFirstCallsAgree) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& slot : ids) threads.emplace_back([&slot] { slot = core::get_device_id(); });
    for (auto& t : threads) t.join();
    // All eight threads get one id, so only one of the ids generated by the first calls is kept.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(ids.front(), core::get_device_id());
}

TEST(ResourcePath, FindsTheShippedFiles) {
    // Tests run from the build folder, which ships nothing: the source tree serves.
    const fs::path root = core::resource_path("");
    EXPECT_TRUE(fs::is_directory(root / "assets") || fs::is_directory(root / "webapp")) << root;
    EXPECT_EQ(core::resource_path("assets/logo.png"), root / "assets/logo.png");
}

}  // namespace
