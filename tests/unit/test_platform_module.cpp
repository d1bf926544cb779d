// Loading code at run time: a module is found by its path (letters beyond ASCII included), gives
// its exported functions and no others, keeps its symbols to itself, and a file that is missing or
// not a module is refused with the system's reason.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/module.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Twice = int (*)(int);

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

TEST(PlatformModule, AModuleGivesItsExportedFunctionsWhereverItLies) {
    const test::TempDir tmp;
    const fs::path built = VANTELO_TEST_MODULE;
    const fs::path moved = tmp.path() / utf8_path("Görüşme ığdır") / built.filename();
    fs::create_directories(moved.parent_path());
    fs::copy_file(built, moved);
    for (const fs::path& path : {built, moved}) {
        const platform::Module module(path);
        const auto twice = reinterpret_cast<Twice>(module.function("vantelo_fixture_twice"));
        ASSERT_NE(twice, nullptr) << path;
        EXPECT_EQ(twice(21), 42);
        EXPECT_EQ(module.function("vantelo_fixture_missing"), nullptr);
    }
#ifndef _WIN32
    // Kept to itself: the program's own look-ups never find the module's names.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "vantelo_fixture_twice"), nullptr);
#endif
}

TEST(PlatformModule, AMissingFileOrOneThatIsNoModuleIsRefusedWithTheReason) {
    const test::TempDir tmp;
    const fs::path text = tmp.path() / "window.module";
    std::ofstream(text) << "not a module at all";
    for (const fs::path& path : {tmp.path() / "absent.module", text}) {
        try {
            platform::Module module(path);
            ADD_FAILURE() << path << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path.filename().string()), std::string::npos) << e.what();
        }
    }
}

TEST(PlatformModule, TheProgramKnowsItsOwnFile) {
    const fs::path exe = platform::executable_path();
    ASSERT_TRUE(exe.is_absolute()) << exe;
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_TRUE(exe.stem().string().ends_with("unit_tests")) << exe;  // unit_tests, or windows_unit_tests.exe
}

}  // namespace
