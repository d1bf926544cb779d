// The data folder's JSON file convention: style of writing, tolerant reading, whole-file replacement.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/json_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json;

// Reads the file's raw bytes with no newline translation, so the tests can compare them exactly
// with the dump text, down to the missing final line break.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier contents byte for byte; the temporary stream is flushed and closed at the
// end of the statement, before the next load.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(JsonFile, FileStyle) {
    json doc;
    doc["z"] = 1;
    doc["a"] = json::array({1, 2.5, "x", nullptr, true});
    doc["n"] = {{"d", json::object()}, {"e", json::array()}};
    // Keys keep insertion order ("z" stays before "a"), items are separated by ", " and ": " on
    // one line, and empty containers print as {} and [].
    EXPECT_EQ(core::dump_file_style(doc), R"({"z": 1, "a": [1, 2.5, "x", null, true], "n": {"d": {}, "e": []}})");

    const std::vector<std::pair<json, std::string>> scalars = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e100, "1e+100"},
        {1e-7, "1e-07"},
        {123456789012.5, "123456789012.5"},
        {-0.0, "-0.0"},
        {"\xc3\xa9", R"("\u00e9")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"tab\tquote\"back\\", R"("tab\tquote\"back\\")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
    };
    // The expected text is streamed after a failure so the failing case can be told apart.
    for (const auto& [value, want] : scalars) EXPECT_EQ(core::dump_file_style(value), want) << want;
    // Object keys get the same escaping as string values.
    EXPECT_EQ(core::dump_file_style(json{{"\xc3\xbc", "\xc3\xbc"}}), R"({"\u00fc": "\u00fc"})");
}

TEST(JsonFile, AsciiCompact) {
    // The literal is split after the two-byte character so that the following "a" is not read as
    // part of its hex escape.
    const json doc = {{"type", "offer"}, {"name", "\xc3\xa7" "a\xff"}, {"files", {1, 2}}};
    // Same escaping as the file style, but with no blank after ',' or ':'.
    EXPECT_EQ(core::dump_ascii(doc), R"({"type":"offer","name":"\u00e7a\ufffd","files":[1,2]})");
}

// Each test gets a fresh temporary folder and a path inside it where no file exists yet.
class JsonFileIo : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file = dir.path() / "doc.json";
};

TEST_F(JsonFileIo, WritesOneLineAndReadsItBack) {
    const json doc = {{"name", "\xc5\x9f" "ey"}, {"size", 3}, {"t", 1712.25}, {"list", {json::object()}}};
    core::_save_json(file, doc);
    EXPECT_EQ(read_all(file), core::dump_file_style(doc));  // no final line break
    const auto back = core::_load_json(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
    // Sorted keys would put "list" first, so a first key of "name" shows that loading keeps the
    // order in the file.
    EXPECT_EQ(back->begin().key(), "name");  // insertion order survives
}

TEST_F(JsonFileIo, BadFilesReadAsAbsent) {
    // A file that does not exist reads as an empty result, not as an exception.
    EXPECT_FALSE(core::_load_json(file));
    // Empty text, an unclosed object, trailing text after a value, invalid UTF-8 inside and
    // outside a string, and a cut-off literal must all read as absent.
    const std::vector<std::string> bad = {"", "{", "{\"a\": 1} x", "{\"a\": \"\xff\"}", "\xc3(", "nul"};
    for (const std::string& text : bad) {
        write_all(file, text);
        EXPECT_FALSE(core::_load_json(file)) << text;
    }
    // A folder passed as the path also reads as absent.
    EXPECT_FALSE(core::_load_json(dir.path()));
    write_all(file, "[1, \"\xc3\xa9\"]");
    // The top level does not have to be an object: an array with valid UTF-8 loads as it is.
    EXPECT_EQ(core::_load_json(file), json::array({1, "\xc3\xa9"}));
}

TEST_F(JsonFileIo, FailedWriteIsIgnored) {
    const fs::path nowhere = dir.path() / "missing" / "doc.json";
    // The parent folder does not exist, so the write fails; the failure must be swallowed, and no
    // missing folder may be created.
    EXPECT_NO_THROW(core::_save_json(nowhere, json{{"a", 1}}));
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

// Mode bits are POSIX's: on Windows an owner-only file takes the protection of the user's data folder.
#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
    // The struct is zeroed, so a failed stat is reported by the check and the function returns 0.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps only the permission bits and drops the file type and the setuid, setgid and
    // sticky bits.
    return st.st_mode & 0777;
}

// Sets the process umask for one test and puts the old one back.
struct Umask {
    mode_t old;
    // umask returns the previous mask, so the constructor saves it while setting the new one.
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

// With umask 0 nothing is masked, so the 0600 on the first save comes from the owner-only flag
// itself. The rewrite after chmod 0644 shows that the mode is applied again to a file that already
// exists.
TEST_F(JsonFileIo, OwnerOnlyModeOnCreateAndRewrite) {
    const Umask open_umask(0);
    core::_save_json(file, json{{"token", "t"}}, true);
    EXPECT_EQ(mode_of(file), 0600u);

    fs::permissions(file, fs::perms(0644));
    core::_save_json(file, json{{"token", "u"}}, true);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(core::_load_json(file), json({{"token", "u"}}));

    const fs::path plain = dir.path() / "plain.json";
    // With umask 022, a save without the flag gets 0666 masked to 0644. The guards are destroyed
    // in reverse order: this one restores 0, then open_umask restores the process's first mask.
    const Umask usual(022);
    core::_save_json(plain, json::object());
    EXPECT_EQ(mode_of(plain), 0644u);
}
#endif

TEST_F(JsonFileIo, ReplacesWholeFileLeavingNoTemporaries) {
    // The old contents are longer than the new ones, so a write that only overwrote a prefix would
    // leave a tail of 'x'.
    write_all(file, std::string(10000, 'x'));
    core::_save_json(file, json{{"k", 1}});
    EXPECT_EQ(read_all(file), R"({"k": 1})");
    // Only the document remains in the folder, so any temporary file used for the replacement has
    // been renamed or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(JsonFileIo, ReaderNeverSeesHalfAFile) {
    const json small = {{"v", "small"}};
    // The large value makes each write long enough that a reader would catch a file written in
    // place half done.
    const json large = {{"v", std::string(100000, 'L')}};
    core::_save_json(file, small);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write the large document and odd rounds the small one; the loop ends early
        // once the reader has set stop.
        for (int i = 0; i < 30 && !stop; ++i) core::_save_json(file, i % 2 ? small : large);
        stop = true;
    });
    bool torn = false;
    // A failed load, or any value other than the two written, counts as a torn read.
    while (!stop && !torn) {
        const auto got = core::_load_json(file);
        torn = !got || (*got != small && *got != large);
    }
    // When the reader leaves the loop because of a torn read, this tells the writer to stop early.
    stop = true;
    writer.join();
    EXPECT_FALSE(torn);
}

}  // namespace
