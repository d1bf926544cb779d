// Names derived from transfers: ids, part files, staging folders, sanitised names and free paths.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/names.h"
#include "support/staging.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Case = std::pair<std::string, std::string>;

// Creates or truncates the file and writes one byte, so the name exists as a regular file.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(Names, TransferIdAndDigests) {
    EXPECT_EQ(core::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The ids are fixed values, so any change to how they are derived from name and size shows up
    // here.
    EXPECT_EQ(core::transfer_id("abc", 3), "8c8b26ae12fd35bb");
    EXPECT_EQ(core::transfer_id("Photos/2024/a.jpg", 10), "0300b8f3bb1fe3fd");
    // Edge inputs: an empty name with size 0, a name with multi-byte characters, and a size that
    // needs more than 32 bits.
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::int64_t>>{
             {"", 0}, {"\xc3\xa7i\xc3\xa7" "ek.txt", 5}, {"big", 1LL << 40}}) {
        const std::string id = core::transfer_id(name, size);
        EXPECT_EQ(id.size(), 16u);
        // Every id is exactly 16 lowercase hex digits, whatever the input.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
}

TEST(Names, StagingFolderIsNamedByEverythingTheUserAccepted) {
    using Files = std::vector<std::pair<std::string, std::int64_t>>;
    const Files files = {{"a.jpg", 10}, {"sub/b.jpg", 20}};
    const std::string accepted = test::staging_folder("Photos", true, 30, files);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(accepted.rfind(".mwbatch-", 0), 0u);
    // The name is the 9-character ".mwbatch-" prefix followed by 16 hex digits.
    EXPECT_EQ(accepted.size(), 9u + 16u);
    // The search starts at 9 so that the prefix is skipped.
    EXPECT_EQ(accepted.find_first_not_of("0123456789abcdef", 9), std::string::npos) << accepted;
    // The same inputs give the same name each time.
    EXPECT_EQ(test::staging_folder("Photos", true, 30, files), accepted);  // a resend finds it again
    // Each case changes a single thing from the accepted set. The last one checks that path and
    // size are kept apart: "a.jpg" with 10 and "a.jpg1" with 0 would both read "a.jpg10" if simply
    // joined.
    struct Case {
        const char* what;
        std::string name;
    } others[] = {
        {"other root", test::staging_folder("Photo", true, 30, files)},
        {"a file instead of a folder", test::staging_folder("Photos", false, 30, files)},
        {"other total", test::staging_folder("Photos", true, 31, files)},
        {"a file renamed", test::staging_folder("Photos", true, 30, {{"a.jpg", 10}, {"sub/c.jpg", 20}})},
        {"sizes moved between files", test::staging_folder("Photos", true, 30, {{"a.jpg", 20}, {"sub/b.jpg", 10}})},
        {"order changed", test::staging_folder("Photos", true, 30, {{"sub/b.jpg", 20}, {"a.jpg", 10}})},
        {"a file more", test::staging_folder("Photos", true, 30, {{"a.jpg", 10}, {"sub/b.jpg", 20}, {"c", 0}})},
        {"path and size run together", test::staging_folder("Photos", true, 30, {{"a.jpg1", 0}, {"sub/b.jpg", 20}})},
    };
    for (const auto& c : others) EXPECT_NE(c.name, accepted) << c.what;
}

TEST(Names, StagingFolderAndPartFile) {
    const fs::path folder = "/recv";
    // Found by the name and size the user accepted, whatever id a sender gives.
    EXPECT_EQ(core::single_part_path(folder, "abc", 3), folder / ".8c8b26ae12fd35bb.mwpart");
    // Given that id directly, part_path names the same file.
    EXPECT_EQ(core::part_path(folder, "8c8b26ae12fd35bb"), folder / ".8c8b26ae12fd35bb.mwpart");
    // A hostile id from a peer still names a file directly inside the folder.
    for (const std::string& tid : std::vector<std::string>{"../../etc/passwd", "..", "a/b\\c", std::string("..\0x", 4)}) {
        const fs::path p = core::part_path(folder, tid);
        EXPECT_EQ(p.parent_path(), folder) << tid;
        EXPECT_EQ(p.filename().string().find('\0'), std::string::npos);
    }
}

// Only the part after the last '/' or '\' is kept. Blanks and then dots are stripped from both
// ends, once each. Reserved and control characters become '_'. A name left empty, or made only of
// dots, becomes "dosya".
TEST(Names, SafeFilename) {
    const std::vector<Case> cases = {
        {"a/b\\c.txt", "c.txt"},
        {" ..notes.. ", "notes"},
        {"", "dosya"},
        {"    ", "dosya"},
        {"...", "dosya"},
        {"..", "dosya"},
        {".", "dosya"},
        {"dir/..", "dosya"},
        {"trailing/", "dosya"},
        {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
        {"\t.hidden.txt\n", "hidden.txt"},
        {"\xc2\xa0name\xe3\x80\x80", "name"},                    // U+00A0 and U+3000 are blanks
        {"\xc3\xa7i\xc3\xa7" "ek.jpg", "\xc3\xa7i\xc3\xa7" "ek.jpg"},  // other non-ASCII stays
        {". .x. .", " .x. "},                                    // blanks first, then dots
        {std::string("..\0x", 4), "_x"},
        // Control characters inside a name are replaced like the reserved ones (C0, DEL, C1).
        {"a\nb\rc\td.txt", "a_b_c_d.txt"},
        {"x\x1b[2Jy\x7fz", "x_[2Jy_z"},
        {"c1\xc2\x9b" "31m\xc2\x85" "end", "c1_31m_end"},
        {"\xc2\xa0keep\xc2\xa9", "keep\xc2\xa9"},  // U+00A0 and U+00A9 share the lead byte and stay
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& [in, want] : cases) EXPECT_EQ(core::safe_filename(in), want) << '"' << in << '"';
}

// Each sanitised name is really created, so the check covers how the filesystem resolves it and
// not only how the string looks.
TEST(Names, SafeFilenameAlwaysNamesOneEntryOfTheFolder) {
    test::TempDir dir;
    const std::vector<std::string> nasty = {
        "..", ".", "../..", "..\\..\\x", "/", "\\", "a/../../b", " .. ", "/etc/passwd", "C:\\Windows\\x",
        std::string("\0", 1), std::string(".\0.", 3), "x/ ", "./.", "~", "con",
    };
    for (const std::string& name : nasty) {
        const std::string safe = core::safe_filename(name);
        ASSERT_FALSE(safe.empty());
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
        // The set of characters is built with length 3 so that the NUL byte is part of it.
        EXPECT_EQ(safe.find_first_of(std::string("/\\\0", 3)), std::string::npos) << safe;
        const fs::path target = dir.path() / safe;
        touch(target);
        EXPECT_TRUE(fs::is_regular_file(target)) << safe;
        // canonical resolves any "." or ".." and any links, so an equal parent shows the file
        // landed directly in the folder, not above it or below it.
        EXPECT_EQ(fs::canonical(target).parent_path(), fs::canonical(dir.path())) << safe;
    }
}

#ifdef _WIN32
// Chooses which expected column the platform-dependent tests compare against.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

TEST(Names, SafeRel) {
    // Windows drops dots at the ends of names and opens devices for some names: there such parts
    // change too (the third column, where it differs).
    const struct {
        // An empty on_windows means that Windows expects the same result as everywhere else.
        std::string in, want, on_windows;
    } cases[] = {
        {"../x/./y\\z", "x/y/z", ""},
        {"/abs/path", "abs/path", ""},
        {"", "dosya", ""},
        {"/./..", "dosya", ""},
        {"C:/d/e", "C_/d/e", ""},
        {"a/.../b", "a/.../b", "a/b"},
        {" a / b ", "a/b", ""},
        {"a//b/", "a/b", ""},
        {"x/ .. /y", "x/y", ""},
        {"..\\..\\up", "up", ""},
        {"q?<>|*\".txt", "q______.txt", ""},
        {"dir./.file.", "dir./.file.", "dir/.file"},
        {std::string("a\0b/c", 5), "a_b/c", ""},
        {"dir\nname/evil\x1b.txt", "dir_name/evil_.txt", ""},
        {"music/Con/aux.mp3", "music/Con/aux.mp3", "music/Con_/aux_.mp3"},
        {"lpt1 .x/nul", "lpt1 .x/nul", "lpt1 _.x/nul_"},
    };
    // The Windows column is used only on a Windows build, and only when the case has one.
    for (const auto& c : cases)
        EXPECT_EQ(core::safe_rel(c.in), WINDOWS && !c.on_windows.empty() ? c.on_windows : c.want) << '"' << c.in << '"';
}

TEST(Names, WindowsDeviceNamesAreKnownInEveryCase) {
    // A name is a device when its part before the first dot, with trailing blanks or dots removed,
    // is a device name in any letter case. "com10", "console", "xcon", "con_" and ".con" are not
    // devices.
    const std::pair<std::string, bool> cases[] = {
        {"con", true}, {"CON.txt", true}, {"nul.tar.gz", true}, {"Aux  ", true}, {"prn.", true},
        {"com1", true}, {"LPT9.log", true}, {"com\xC2\xB9", true}, {"ConIn$", true}, {"conout$.x", true},
        {"console", false}, {"com10", false}, {"lpt", false}, {"xcon", false}, {"con_", false},
        {"", false}, {".con", false}, {"com\xC2\xB4", false},
    };
    for (const auto& [name, device] : cases) EXPECT_EQ(core::is_windows_device_name(name), device) << name;
    // Elsewhere the device name passes unchanged; on Windows a '_' follows the stem, and "  AUX "
    // is trimmed first, so it becomes "AUX_".
    EXPECT_EQ(core::safe_filename("con.txt"), WINDOWS ? "con_.txt" : "con.txt");
    EXPECT_EQ(core::safe_filename("  AUX "), WINDOWS ? "AUX_" : "AUX");
}

TEST(Names, SafeRelStaysInsideItsBase) {
    const fs::path base = "/base";
    // Each literal is copied into a std::string, the type safe_rel is tested with above.
    for (const std::string rel : {"../../../etc", "a/../../..", "..\\..", "/", "a/./../b/../..", " ../x"}) {
        // After lexical normalisation, a result that escaped would start with ".." relative to the
        // base, and one that collapsed onto the base would come back empty.
        const fs::path joined = (base / core::safe_rel(rel)).lexically_normal();
        const fs::path back = joined.lexically_relative(base);
        EXPECT_FALSE(back.empty()) << rel;
        EXPECT_NE(*back.begin(), "..") << rel;
    }
}

class UniquePath : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
};

// A name that is not taken comes back unchanged.
TEST_F(UniquePath, FreeNameIsKept) { EXPECT_EQ(core::unique_path(dir.path(), "new.txt"), at("new.txt")); }

TEST_F(UniquePath, CountsPastTakenNames) {
    touch(at("report.pdf"));
    touch(at("report (1).pdf"));
    // Counting starts at (1) and goes on past each number already taken.
    EXPECT_EQ(core::unique_path(dir.path(), "report.pdf"), at("report (2).pdf"));
}

TEST_F(UniquePath, SplitsAtTheLastDot) {
    // The number goes before the last dot, so "..a.b" gives "..a (1).b" and "end." gives "end
    // (1).". A name whose only dots are at its start, such as ".profile" or "..x", gets the number
    // at its end.
    const std::vector<Case> cases = {
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"2024.05", "2024 (1).05"},
        {".profile", ".profile (1)"},
        {"..x", "..x (1)"},
        {"..a.b", "..a (1).b"},
        {"Makefile", "Makefile (1)"},
        {"end.", "end (1)."},
    };
    for (const auto& [name, want] : cases) {
        // Each name is created first so that it is taken when unique_path is asked.
        touch(at(name));
        EXPECT_EQ(core::unique_path(dir.path(), name), at(want)) << name;
    }
}

TEST_F(UniquePath, FoldersAndDanglingLinksCountAsTaken) {
    fs::create_directory(at("Photos"));
    EXPECT_EQ(core::unique_path(dir.path(), "Photos"), at("Photos (1)"));
    // fs::exists follows links and would report this dangling link as absent, so the taken test
    // must look at the link itself.
    fs::create_symlink(at("missing-target"), at("link.txt"));
    EXPECT_EQ(core::unique_path(dir.path(), "link.txt"), at("link (1).txt"));
}

}  // namespace
