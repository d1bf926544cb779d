// The platform layer's file calls behave alike on every system: data stays binary on each write path,
// nothing is ever replaced where the call promises not to, saves replace what is there, names keep
// their letters, and a link inside a held folder is refused rather than followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every byte value, then the line ends a text mode would rewrite, then a lone ^Z (end of text to
// Windows' C library).
std::string every_byte() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s + "a\nb\r\nc\n\n\r\r\x1a" + "end";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

TEST(PlatformFiles, EveryByteValueSurvivesEachWritePathAndReadsBackAtAnyOffset) {
    test::TempDir tmp;
    const std::string data = every_byte();
    const platform::SafeDir dir = platform::SafeDir::open(tmp.path());
    {
        platform::OutFile out(dir, "out", false);
        out.write(data.data(), data.size());
        out.close();
    }
    {
        platform::OutFile appended(dir, "appended", false);
        appended.write(data.data(), 100);
        appended.close();
        platform::OutFile rest(dir, "appended", true);
        platform::write_all(rest.fd(), data.data() + 100, data.size() - 100);
        rest.close();
    }
    ASSERT_FALSE(platform::write_new_file(tmp.path() / "new", data, false));
    std::error_code ec;
    std::FILE* f = platform::open_new_file(tmp.path() / "stream", ec);
    ASSERT_NE(f, nullptr) << ec.message();
    platform::write_all(platform::native_file(f), data.data(), data.size());
    std::fclose(f);

    for (const char* name : {"out", "appended", "new", "stream"}) {
        EXPECT_EQ(slurp(tmp.path() / name), data) << name;
        platform::InFile in(dir.fd(), name);
        EXPECT_EQ(in.stamp().size, static_cast<std::int64_t>(data.size())) << name;
        for (const std::int64_t at : {0, 10, 255, 256}) {
            std::string back(data.size(), '\0');
            const std::size_t n = in.read_at(back.data(), back.size(), at);
            EXPECT_EQ(back.substr(0, n), data.substr(static_cast<std::size_t>(at))) << name << " from " << at;
        }
    }
}

TEST(PlatformFiles, WhatPromisesNotToReplaceNeverDoes) {
    test::TempDir tmp;
    const fs::path taken = tmp.path() / "taken";
    std::ofstream(taken, std::ios::binary) << "precious";
    std::ofstream(tmp.path() / "from", std::ios::binary) << "newcomer";

    EXPECT_FALSE(platform::rename_no_replace(tmp.path() / "from", taken));
    EXPECT_EQ(platform::write_new_file(taken, "other", false), std::errc::file_exists);
    std::error_code ec;
    EXPECT_EQ(platform::open_new_file(taken, ec), nullptr);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(slurp(taken), "precious");
    EXPECT_EQ(slurp(tmp.path() / "from"), "newcomer");

    EXPECT_TRUE(platform::rename_no_replace(tmp.path() / "from", tmp.path() / "free"));
    EXPECT_EQ(slurp(tmp.path() / "free"), "newcomer");
    EXPECT_FALSE(fs::exists(tmp.path() / "from"));
}

// A save renames its fresh copy over the old file, the first time and every time after.
TEST(PlatformFiles, ReplaceFileReplacesAnExistingFileEveryTime) {
    test::TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    for (const std::string text : {"first", "second", "third"}) {
        const fs::path fresh = tmp.path() / ("fresh-" + text);
        ASSERT_FALSE(platform::write_new_file(fresh, text, true));
        EXPECT_FALSE(platform::replace_file(fresh, target)) << text;
        EXPECT_EQ(slurp(target), text);
        EXPECT_FALSE(fs::exists(fresh));
    }
}

TEST(PlatformFiles, NamesKeepTheirLettersThroughHeldFolders) {
    test::TempDir tmp;
    const std::string folder = "Çalışma Ğöüşİı", file = "rapor ışık €.txt";
    const platform::SafeDir root = platform::SafeDir::open(tmp.path());
    const platform::SafeDir sub = root.sub_path("a/" + folder, true);
    ASSERT_TRUE(sub.valid());
    platform::OutFile out(sub, file, false);
    out.write("x", 1);
    out.close();
    EXPECT_EQ(slurp(tmp.path() / "a" / utf8_path(folder) / utf8_path(file)), "x");
    EXPECT_EQ(root.sub_path("a/" + folder, false).file_size(file), 1);
    EXPECT_EQ(root.sub_path("a/" + folder, false).file_size("missing"), -1);
    EXPECT_FALSE(root.sub("missing", false).valid());
}

// A link (on Windows also a junction, which needs no privilege) planted inside a held folder.
TEST(PlatformFiles, ALinkInsideAHeldFolderIsRefusedNotFollowed) {
    test::TempDir tmp;
    const fs::path in = tmp.path() / "in", outside = tmp.path() / "outside";
    fs::create_directories(in);
    fs::create_directories(outside);
    std::ofstream(outside / "victim", std::ios::binary) << "precious";
    try {
        fs::create_directory_symlink(outside, in / "dirlink");
        fs::create_symlink(outside / "victim", in / "filelink");
    } catch (const fs::filesystem_error& e) {
        GTEST_SKIP() << "this system makes no links here: " << e.what();
    }
    const platform::SafeDir dir = platform::SafeDir::open(in);
    EXPECT_THROW(dir.sub("dirlink", false), platform::EntryRefused);
    EXPECT_THROW(dir.sub("dirlink", true), platform::EntryRefused);
    EXPECT_THROW(dir.sub_path("dirlink/deeper", true), platform::EntryRefused);
    EXPECT_THROW(dir.file_size("filelink"), platform::EntryRefused);
    EXPECT_THROW(platform::OutFile(dir, "filelink", false), platform::EntryRefused);
    EXPECT_THROW(platform::OutFile(dir, "filelink", true), platform::EntryRefused);
    EXPECT_EQ(slurp(outside / "victim"), "precious");
    EXPECT_FALSE(fs::exists(outside / "deeper"));
}

}  // namespace
