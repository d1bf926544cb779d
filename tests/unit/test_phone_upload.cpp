// The phone upload module: names, batches, the access key, the QR drawing, and the server on real
// loopback sockets with real files in a temporary receive folder.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with GCC).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/constants.h"
#include "phone_upload/access_key.h"
#include "phone_upload/batch.h"
#include "phone_upload/naming.h"
#include "phone_upload/page.h"
#include "phone_upload/qr.h"
#include "phone_upload/server.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/env_var.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using core::json;
using namespace phone_upload;
using namespace std::chrono_literals;

namespace {

using test::EnvVar;

// Tests the phone upload module. safe_name reduces a sent name to one component, create_unique and
// create_part make files that never overwrite another, BatchState groups uploads into numbered
// batches, and the access key is loaded, stored and replaced. The QR matrix is drawn both as one
// SVG path and as terminal blocks. The server checks the key before anything else, serves the
// page, streams uploads into the receive folder, and reports progress, done, error and page log
// events through a callback. Fixtures redirect the data folder before any key is read, so each
// test keeps its key file in a temporary folder.
const std::regex TELEFON_STAMP(R"(Telefon \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2})");

// Reads in binary mode, so uploaded bytes compare exactly on every platform.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists only the folder's own entries, not those in subfolders.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(PhoneNames, SafeNameKeepsOneCleanComponent) {
    // Only the last path component is kept, and reserved and control characters become
    // underscores. Blanks are trimmed, and an empty result, as for "dir/", becomes "dosya". A
    // leading dot gets an underscore in front. Names that only nearly look like a UUID are kept as
    // sent.
    const std::pair<std::string, std::string> cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"../../x.txt", "x.txt"},
        {"/etc/passwd", "passwd"},
        {"a:b?.txt", "a_b_.txt"},
        {"<>:\"|?*.bin", "_______.bin"},
#ifdef _WIN32
        {"back\\slash.txt", "slash.txt"},  // a separator there
        {"con.txt", "con_.txt"},            // a device's name would open the device
        {"Nul", "Nul_"},
#else
        {"back\\slash.txt", "back_slash.txt"},  // not a separator here, but never kept
        {"con.txt", "con.txt"},                 // an ordinary name here
#endif
        {"tab\there\x01.txt", "tab_here_.txt"},
        {"  spaced name.mov  ", "spaced name.mov"},
        {"   ", "dosya"},
        {"", "dosya"},
        {"dir/", "dosya"},
        {"\xC3\xA7i\xC3\xA7" "ek.png", "\xC3\xA7i\xC3\xA7" "ek.png"},
        {".hidden", "_.hidden"},  // hidden names are the receiver's own
        {"..", "_.."},
        // Not exactly a UUID: kept as sent.
        {"123e4567-e89b-12d3-a456-42661417400.jpg", "123e4567-e89b-12d3-a456-42661417400.jpg"},
        {"x123e4567-e89b-12d3-a456-426614174000.jpg", "x123e4567-e89b-12d3-a456-426614174000.jpg"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << "input: " << in;
}

TEST(PhoneNames, UuidPhotoNamesBecomeDatedNames) {
    // Both cases of a UUID are recognised. The extension ".HEIC", five bytes, is kept after the
    // date stamp, and a bare UUID gives the stamp alone.
    for (const std::string uuid : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"}) {
        const auto named = safe_name("folder/" + uuid + ".HEIC");
        ASSERT_GE(named.size(), 5u);
        EXPECT_TRUE(std::regex_match(named.substr(0, named.size() - 5), TELEFON_STAMP)) << named;
        EXPECT_EQ(named.substr(named.size() - 5), ".HEIC");
        EXPECT_TRUE(std::regex_match(safe_name(uuid), TELEFON_STAMP));  // no extension
    }
}

TEST(PhoneNames, OnlyPartFilesOfProcessesThatAreGoneAreSwept) {
    test::TempDir dir;
    int gone = 0;
    {
        // Waiting for the child makes sure its id belongs to a process that has ended.
        platform::ChildProcess child(platform::executable_dir() / TEST_CHILD_NAME, {"echo"},
                                     platform::ChildProcess::Output::discard);
        gone = child.id();
        child.wait();
    }
    // Part files carry the pid of the process that made them. Only this one names an ended
    // process, so it alone is removed. A non-numeric pid and names of other shapes are left alone.
    const std::string dead = ".phone-" + std::to_string(gone) + "-abc.part";
    const std::string mine = ".phone-" + std::to_string(platform::process_id()) + "-abc.part";
    for (const std::string& n : {dead, mine, std::string(".phone-x-abc.part"), std::string("keep.part"),
                                std::string(".abc.mwpart")})
        std::ofstream(dir.path() / n) << "x";
    phone_upload::sweep_stale_parts(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / dead));
    for (const std::string& n : {mine, std::string(".phone-x-abc.part"), std::string("keep.part"), std::string(".abc.mwpart")})
        EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
    const auto part = phone_upload::create_part(dir.path());
    // A new part file is named with this process's own pid, so a sweep by this process spares it.
    EXPECT_EQ(part.path.filename().string().rfind(".phone-" + std::to_string(platform::process_id()) + "-", 0), 0u);
}

TEST(PhoneNames, CreateUniqueNeverSharesOrOverwritesAFile) {
    test::TempDir dir;
    std::ofstream(dir.path() / "clip.mp4") << "old";

    // The existing file is never reused or rewritten: the first free name adds " (1)" before the
    // extension.
    auto first = create_unique(dir.path(), "clip.mp4");
    EXPECT_EQ(first.path, dir.path() / "clip (1).mp4");
    EXPECT_EQ(read_file(dir.path() / "clip.mp4"), "old");

    // Many uploads of one name at once: every one gets a file of its own.
    constexpr int N = 16;
    std::vector<fs::path> paths(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] { paths[i] = create_unique(dir.path(), "clip.mp4").path; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), std::size_t(N));
    EXPECT_EQ(names_in(dir.path()).size(), std::size_t(N + 2));

#ifndef _WIN32  // this standard library makes no links on Windows
    // A link to nothing still takes up its name, so the new file gets "link (1).txt".
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.txt");
    EXPECT_EQ(create_unique(dir.path(), "link.txt").path, dir.path() / "link (1).txt");
#endif

    try {
        create_unique(dir.path() / "missing", "a.txt");
        FAIL() << "created a file in a missing folder";
    } catch (const std::system_error& e) {
        // The system's own words: Windows says the path was not found.
#ifdef _WIN32
        std::string text = e.what();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(text.find("path"), std::string::npos) << e.what();
#else
        // The exception carries the system's message and no text of its own.
        EXPECT_STREQ(e.what(), "No such file or directory");
#endif
    }
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST(PhoneBatch, ClientIdsGroupUploadsAndAReturningIdStartsAgain) {
    BatchState b;
    // A run of the same client id goes on counting: X gets 1, 2, 3. A new id Y starts at 1, and
    // when X comes back it starts again at 1.
    const std::pair<const char*, std::pair<const char*, int>> steps[] = {
        {"X", {"X", 1}}, {"X", {"X", 2}}, {"X", {"X", 3}}, {"Y", {"Y", 1}}, {"X", {"X", 1}},
    };
    double t = 1000;
    for (const auto& [client, expected] : steps) {
        // Each upload comes 100 s after the previous one, showing that with ids given the gap
        // plays no part.
        const auto slot = b.for_new_upload("", client, t += 100);  // long pauses do not matter
        EXPECT_EQ(slot.id, expected.first);
        EXPECT_EQ(slot.index, expected.second);
    }
}

TEST(PhoneBatch, WithoutIdsThePauseSinceTheLastFinishDecides) {
    BatchState b;
    const double t0 = 1700000000.0;
    // With no ids, the batch gets a generated id of "phone-" and six digits.
    const auto first = b.for_new_upload("", "", t0);
    EXPECT_TRUE(std::regex_match(first.id, std::regex(R"(phone-\d{6})"))) << first.id;
    EXPECT_EQ(first.index, 1);
    b.finished(t0 + 10);

    const auto joined = b.for_new_upload("", "", t0 + 13);  // 3 s after the finish
    EXPECT_EQ(joined.id, first.id);
    EXPECT_EQ(joined.index, 2);

    // 5.0 s after the finish still joins, so the limit is at most 5 s, and 6 s later starts a new
    // batch.
    const auto exactly = b.for_new_upload("", "", t0 + 15);  // exactly 5.0 s: still the same batch
    EXPECT_EQ(exactly.id, first.id);
    EXPECT_EQ(exactly.index, 3);
    b.finished(t0 + 20);

    const auto fresh = b.for_new_upload("", "", t0 + 26);  // 6 s
    EXPECT_EQ(fresh.index, 1);
    // No label was ever given in this batch, so it stays empty.
    EXPECT_EQ(fresh.label, "");

    // A page-given id goes on without one when the uploads follow closely.
    b.for_new_upload("", "page-id", t0 + 27);
    b.finished(t0 + 28);
    const auto continued = b.for_new_upload("", "", t0 + 29);
    EXPECT_EQ(continued.id, "page-id");
    EXPECT_EQ(continued.index, 2);
}

TEST(PhoneBatch, TheFirstLabelWinsAndIsCut) {
    BatchState b;
    // An empty label does not claim the batch: "Trip" on the next upload wins, and "Other" is then
    // ignored.
    EXPECT_EQ(b.for_new_upload("", "A", 1).label, "");
    EXPECT_EQ(b.for_new_upload("Trip", "A", 2).label, "Trip");
    EXPECT_EQ(b.for_new_upload("Other", "A", 3).label, "Trip");
    // The cut counts characters, not bytes: 69 x and a two-byte ç make 70 characters and keep 60
    // x. With 59 y and two ç, the first ç is kept whole as the sixtieth character.
    const std::string seventy = std::string(69, 'x') + "\xC3\xA7";  // 70 characters, the last two bytes long
    EXPECT_EQ(b.for_new_upload(seventy, "B", 4).label, std::string(60, 'x'));
    const std::string wide = std::string(59, 'y') + "\xC3\xA7\xC3\xA7";
    EXPECT_EQ(b.for_new_upload(wide, "C", 5).label, std::string(59, 'y') + "\xC3\xA7");
}

// ---------------------------------------------------------------------------------------------
// Access key

class PhoneKey : public ::testing::Test {
protected:
    test::TempDir base;
    // The data folder is redirected first, so every key file here sits under the temporary base.
    EnvVar xdg{test::DATA_HOME, base.path().string()};
    fs::path file = base.path() / "Murrowick-Quillpath" / "phone_key.txt";

    // Mode bits are POSIX's: on Windows the file takes the protection of the user's data folder.
    static void expect_owner_only(const fs::path& p) {
#ifdef _WIN32
        (void)p;
#else
        // Only the permission bits are compared: read and write for the owner, nothing for anyone
        // else.
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    }
};

TEST_F(PhoneKey, ANewKeyIsTwelveUrlSafeCharactersStoredForTheOwnerOnly) {
    const auto key = _load_or_make_key();
    // A new key uses only letters, digits, "_" and "-", and the file holds it with nothing added.
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{12}"))) << key;
    EXPECT_EQ(read_file(file), key);
    expect_owner_only(file);
    EXPECT_EQ(_load_or_make_key(), key);  // the next run reads it back
}

TEST_F(PhoneKey, StoredKeysAreUsedWhenLongEnough) {
    fs::create_directories(file.parent_path());
    // Three characters are too short, so a new twelve-character key replaces them, and the loose
    // 0644 mode is tightened.
    std::ofstream(file) << "abc";
    fs::permissions(file, fs::perms(0644));
    const auto replaced = _load_or_make_key();
    EXPECT_EQ(replaced.size(), 12u);
    EXPECT_EQ(read_file(file), replaced);
    expect_owner_only(file);

    // Ten characters are enough. The blanks and newline around them are trimmed, and the symbols
    // inside are kept as they are.
    std::ofstream(file) << "  k3y+/=&%9Z\n";  // any characters, 10 of them after trimming
    EXPECT_EQ(_load_or_make_key(), "k3y+/=&%9Z");
}

TEST_F(PhoneKey, AnUnwritableDataFolderGivesAKeyForThisRunOnly) {
    // A regular file where the data folder should go makes storing impossible. Each call then
    // makes a fresh key, so two calls differ.
    std::ofstream(base.path() / "blocker") << "a file where the folder should be";
    const EnvVar blocked(test::DATA_HOME, (base.path() / "blocker").string());
    const auto a = _load_or_make_key();
    const auto b = _load_or_make_key();
    EXPECT_EQ(a.size(), 12u);
    EXPECT_NE(a, b);
}

TEST_F(PhoneKey, ANewKeyTakesEffectAtOnceAndReplacesTheStoredFileAsAWhole) {
    // The key is first stored in this test's folder, whatever key the process held before.
    ASSERT_TRUE(replace_key());  // a stored key in this test's data folder, whatever the process held
    const auto old_key = ACCESS_KEY();
    const fs::path keep = base.path() / "old_link";
    // The hard link keeps the old file's inode reachable, so the check below can tell a rename
    // apart from a rewrite in place.
    fs::create_hard_link(file, keep);
    fs::permissions(file, fs::perms(0644));

    ASSERT_TRUE(replace_key());
    const auto new_key = ACCESS_KEY();
    EXPECT_TRUE(std::regex_match(new_key, std::regex("[A-Za-z0-9_-]{12}"))) << new_key;
    EXPECT_NE(new_key, old_key);
    EXPECT_TRUE(key_matches(new_key));
    EXPECT_FALSE(key_matches(old_key));
    EXPECT_EQ(read_file(file), new_key);
    expect_owner_only(file);
    // A new file renamed over the old one, never the old one rewritten in place: no reader ever sees
    // a half-written key, and the old inode keeps the old key.
    EXPECT_EQ(read_file(keep), old_key);
    // The hard link lives in the base folder, so the key's folder must hold only the key file
    // itself.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
    EXPECT_EQ(_load_or_make_key(), new_key);  // the next run starts with the new key
}

TEST_F(PhoneKey, ANewKeyThatCannotBeStoredStillRetiresTheOldOneForThisRun) {
    const auto old_key = ACCESS_KEY();
    std::ofstream(base.path() / "blocker") << "a file where the folder should be";
    const EnvVar blocked(test::DATA_HOME, (base.path() / "blocker").string());
    // Storing fails, yet the key in use is still replaced, so the old key stops matching at once.
    EXPECT_FALSE(replace_key());
    EXPECT_NE(ACCESS_KEY(), old_key);
    EXPECT_FALSE(key_matches(old_key));
}

// ---------------------------------------------------------------------------------------------
// QR code

// The dark modules that the SVG path draws, on the module grid (quiet zone included).
std::set<std::pair<int, int>> drawn_modules(const std::string& svg) {
    // Each run of dark modules in one row is drawn as "M x,y h w v10 h-w z", ten units per module.
    // For example "M20,30h30v10h-30z" stands for modules (2,3), (3,3) and (4,3).
    std::set<std::pair<int, int>> out;
    const std::regex rect(R"(M(\d+),(\d+)h(\d+)v10h-(\d+)z)");
    // The path data is taken from the d attribute, up to its closing quote.
    const auto d_start = svg.find(" d=\"") + 4;
    const std::string d = svg.substr(d_start, svg.find('"', d_start) - d_start);
    std::size_t consumed = 0;
    for (std::sregex_iterator it(d.begin(), d.end(), rect), end; it != end; ++it) {
        const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
        EXPECT_EQ(w, std::stoi((*it)[4]));
        EXPECT_EQ(x % 10, 0);
        EXPECT_EQ(w % 10, 0);
        for (int i = 0; i < w / 10; ++i) out.insert({x / 10 + i, y / 10});
        consumed += it->length();
    }
    // The matched lengths adding up to the whole path proves nothing else is drawn between the
    // rectangles.
    EXPECT_EQ(consumed, d.size()) << "path holds more than rectangles";
    return out;
}

TEST(PhoneQr, SvgIsOneScalablePathOfExactlyTheDarkModules) {
    const std::string url = "http://192.168.1.20:8770/?k=Abc-def_GHI1&v=1.2.0";
    const auto m = qr_matrix(url);
    ASSERT_TRUE(m);
    const auto svg = make_qr_svg(url);
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_EQ(svg.find("<?xml"), std::string::npos);
    EXPECT_NE(svg.find("width=\"100%\" height=\"100%\""), std::string::npos);
    // Two quiet modules on each side and ten units per module: a matrix of 25 gives a viewBox side
    // of 290.
    const int side = (m->size + 4) * 10;
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""), std::string::npos);
    int paths = 0;
    for (auto p = svg.find("<path"); p != std::string::npos; p = svg.find("<path", p + 1)) ++paths;
    EXPECT_EQ(paths, 1);

    std::set<std::pair<int, int>> expected;
    for (int y = 0; y < m->size; ++y)
        for (int x = 0; x < m->size; ++x)
            if (m->at(x, y)) expected.insert({x + 2, y + 2});
    EXPECT_EQ(drawn_modules(svg), expected);
    // The finder pattern's corner sits right after the 2-module quiet zone.
    EXPECT_TRUE(m->at(0, 0) && m->at(6, 6) && !m->at(7, 7));
}

TEST(PhoneQr, TerminalBlocksDrawTheSameModules) {
    const std::string url = "http://10.0.0.7:8770/?k=Zz9-x_Y8wv7u&v=1.2.0";
    const auto m = qr_matrix(url);
    ASSERT_TRUE(m);
    // QR sizes are odd, so side is odd too. For example 29 gives 15 lines, and the bottom half of
    // the last line lies beyond the grid and stays light.
    const int side = m->size + 4;
    for (const bool colours : {false, true}) {
        SCOPED_TRACE(colours);
        std::string text = make_qr_blocks(url, colours);
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        ASSERT_EQ(lines.size(), std::size_t((side + 1) / 2));
        for (int row = 0; row < int(lines.size()); ++row) {
            std::string line = lines[row];
            if (colours) {
                // With colours, each line begins with an 8-byte escape sequence and ends with a
                // 4-byte reset, both stripped below.
                ASSERT_EQ(line.rfind("\x1b[30;47m", 0), 0u);
                ASSERT_EQ(line.substr(line.size() - 4), "\x1b[0m");
                line = line.substr(8, line.size() - 12);
            }
            // Each cell is a space or a three-byte block character: upper half, lower half, full.
            int x = 0;
            for (std::size_t i = 0; i < line.size(); ++x) {
                bool top = false, bottom = false;
                if (line[i] == ' ') {
                    ++i;
                } else {
                    const std::string cell = line.substr(i, 3);
                    top = cell == "\u2580" || cell == "\u2588";
                    bottom = cell == "\u2584" || cell == "\u2588";
                    ASSERT_TRUE(top || bottom) << "unexpected character in row " << row;
                    i += 3;
                }
                // Grid positions outside the matrix, the quiet zone included, count as light.
                auto module = [&](int mx, int my) {
                    mx -= 2;
                    my -= 2;
                    return mx >= 0 && my >= 0 && mx < m->size && my < m->size && m->at(mx, my);
                };
                EXPECT_EQ(top, module(x, 2 * row)) << x << "," << 2 * row;
                EXPECT_EQ(bottom, module(x, 2 * row + 1)) << x << "," << 2 * row + 1;
            }
            // Every line must hold exactly side cells, quiet zone included.
            EXPECT_EQ(x, side);
        }
    }
}

TEST(PhoneQr, TextTooLongForAnyQrCodeGivesEmpty) {
    // 8000 bytes exceed what any QR version can hold, so every form of output is empty.
    EXPECT_EQ(make_qr_blocks(std::string(8000, 'a'), false), "");
    EXPECT_EQ(make_qr_svg(std::string(8000, 'a')), "");
    EXPECT_FALSE(qr_matrix(std::string(8000, 'a')));
}

// ---------------------------------------------------------------------------------------------
// The server

struct Recorded {
    std::string event;
    json payload;
};

// The data folder is redirected before the server member is built, and m, folder and events come
// before server, so they outlive the callbacks that use them. Port 0 lets the system choose, and
// bound_port reports the port it chose.
class PhoneServer : public ::testing::Test {
protected:
    test::TempDir base;
    EnvVar xdg{test::DATA_HOME, base.path().string()};
    test::TempDir recv;
    std::mutex m;
    std::string folder = recv.path().string();
    std::vector<Recorded> events;
    // The folder getter and the event callback run on the server's threads, so both take m.
    PhoneUploadServer server{[this] {
                                 std::lock_guard lk(m);
                                 return folder;
                             },
                             [this](const std::string& e, const json& p) {
                                 std::lock_guard lk(m);
                                 events.push_back({e, p});
                             },
                             0};

    void SetUp() override { server.start(); }

    void set_folder(const std::string& f) {
        std::lock_guard lk(m);
        folder = f;
    }
    int port() { return server.bound_port(); }
    std::string k() { return ACCESS_KEY(); }

    std::vector<Recorded> named(const std::string& name) {
        std::lock_guard lk(m);
        std::vector<Recorded> out;
        for (auto& e : events)
            if (e.event == name) out.push_back(e);
        return out;
    }
    std::size_t event_count() {
        std::lock_guard lk(m);
        return events.size();
    }

    // Each request sets Content-Length to the body's size, so the server knows where the body
    // ends.
    test::RawAnswer post(const std::string& target, const std::string& body) {
        return test::raw_request(port(), "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    test::RawAnswer get(const std::string& target) {
        return test::raw_request(port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    test::RawAnswer upload(const std::string& query, const std::string& body) {
        return post("/up?k=" + k() + query, body);
    }
};

TEST_F(PhoneServer, EveryPathNeedsTheRightKeyFirst) {
    // Six wrong ways to give the key: none, empty, wrong, another parameter name, the right key
    // with an extra character, and a capital K.
    const std::string keys[] = {"", "?k=", "?k=wrong", "?x=" + k(), "?k=" + k() + "x", "?K=" + k()};
    for (const auto& q : keys) {
        for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", "/"}, {"GET", "/index.html"}, {"GET", "/favicon.ico"}, {"POST", "/up"},
                 {"POST", "/plog"}, {"POST", "/other"}}) {
            SCOPED_TRACE(method + " " + path + q);
            const auto r = test::raw_request(port(), method + " " + path + q +
                                                         " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
            // Every refusal answers with HTTP/1.0 whatever the request used, before the path or
            // method is looked at.
            EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden");
            EXPECT_EQ(r.header("server"), "Vantelo");
            EXPECT_EQ(r.header("content-type"), "text/html;charset=utf-8");
        }
    }
    // With no event and no file, the bodies of refused requests were never handled.
    EXPECT_EQ(event_count(), 0u);
    EXPECT_TRUE(names_in(recv.path()).empty());

    // The right key reaches the paths; an empty "k" before it is ignored, a repeated one is not used.
    EXPECT_EQ(get("/favicon.ico?k=" + k()).status_line, "HTTP/1.0 404 Not Found");
    // The first non-empty k is the one checked: the right key followed by a wrong one passes, and
    // a wrong one followed by the right key does not.
    EXPECT_EQ(get("/?k=&k=" + k()).status, 200);
    EXPECT_EQ(get("/?k=" + k() + "&k=wrong").status, 200);
    EXPECT_EQ(get("/?k=wrong&k=" + k()).status, 403);
    EXPECT_EQ(get("/index.html/?k=" + k()).status, 404);  // a trailing slash is another path
    EXPECT_EQ(post("/other?k=" + k(), "").status, 404);
    // Methods other than GET and POST get 501, even with the right key.
    EXPECT_EQ(test::raw_request(port(), "PUT /?k=" + k() + " HTTP/1.0\r\n\r\n").status_line,
              "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(test::raw_request(port(), "HEAD /?k=" + k() + " HTTP/1.0\r\n\r\n").status, 501);
}

TEST_F(PhoneServer, ServesThePageWithHostAndFolderFilledIn) {
#ifdef _WIN32  // "<" and ">" cannot be in a name there
    const std::string name = "Gelen & Kutu", shown = "Gelen &amp; Kutu";
#else
    const std::string name = "Gelen <Kutu>", shown = "Gelen &lt;Kutu&gt;";
#endif
    fs::create_directories(recv.path() / name);
    // The trailing slash does not stop the folder's own name from being shown.
    set_folder((recv.path() / name).string() + "/");
    const auto r = get("/?k=" + k() + "&v=1.2.0");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    EXPECT_EQ(r.header("expires"), "0");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // The buffer is one byte longer than gethostname may fill, so the name always ends in a
    // terminator.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_NE(r.body.find(std::string("Target: <b>") + host + "</b>"), std::string::npos);
    EXPECT_NE(r.body.find(">" + shown + "<"), std::string::npos);
    EXPECT_EQ(r.body.find("__HOST__"), std::string::npos);
    EXPECT_EQ(r.body.find("__FOLDER__"), std::string::npos);
    // The page never echoes the access key.
    EXPECT_EQ(r.body.find(k()), std::string::npos);
    // The two placeholders take up 18 characters, 8 for "__HOST__" and 10 for "__FOLDER__". They
    // are replaced by the host name and the escaped folder name.
    EXPECT_EQ(r.body.size(), PAGE.size() - 18 + std::strlen(host) + shown.size());

    // Without a receive folder the page is still served, with an empty folder line.
    set_folder("");
    const auto empty = get("/?k=" + k());
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("<div class=\"folder\"></div>"), std::string::npos);
}

TEST_F(PhoneServer, UploadLandsByteIdenticalAndReportsProgressAndDone) {
    // A 600000-byte body with a repeating pattern, so any lost or moved byte shows in the
    // comparison.
    std::string payload(600000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
    // The name decodes to "../../x.bin" and is saved as "x.bin". The label's slash and colon turn
    // into spaces, giving "a b c".
    const auto r = upload("&name=..%2F..%2Fx.bin&batch=B1&label=a%2Fb%3Ac", payload);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(names_in(recv.path()), std::set<std::string>{"x.bin"});
    EXPECT_TRUE(read_file(recv.path() / "x.bin") == payload);

    const auto progress = named("phone_progress");
    // Progress is reported per 262144-byte piece, so 600000 bytes give three events, the last at
    // the full size.
    ASSERT_EQ(progress.size(), 3u);  // 262144 + 262144 + 75712
    EXPECT_EQ(progress[0].payload, (json{{"name", "x.bin"}, {"done", 262144}, {"size", 600000}}));
    EXPECT_EQ(progress[2].payload["done"], 600000);
    const auto done = named("phone_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload, (json{{"name", "x.bin"},
                                     {"size", 600000},
                                     {"path", (recv.path() / "x.bin").string()},
                                     {"batch", "B1"},
                                     {"batch_index", 1},
                                     {"batch_label", "a b c"}}));
}

TEST_F(PhoneServer, NamesAreCleanedAndNeverClobbered) {
    // A blank or missing name becomes "dosya". A repeated name gets a number. "+" decodes to a
    // space and %2B to a plus. NUL and newline become underscores.
    const std::pair<std::string, std::string> cases[] = {
        {"&name=a%3Ab%3F.txt", "a_b_.txt"},
        {"&name=%20%20", "dosya"},
        {"", "dosya"},
        {"&name=", "dosya"},
        {"&name=a.txt", "a.txt"},
        {"&name=a.txt", "a (1).txt"},
        {"&name=%C3%A7%2Bx+y.txt", "\xC3\xA7+x y.txt"},
        {"&name=%00evil%0A.txt", "_evil_.txt"},
    };
    for (const auto& [query, saved] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(upload(query + "&batch=N", "data").status, 200);
        EXPECT_TRUE(fs::exists(recv.path() / platform::path_from_utf8(saved)));
    }
    // The eight files are a_b_.txt, dosya, dosya (1), dosya (2), a.txt, a (1).txt, the ç name and
    // _evil_.txt.
    EXPECT_EQ(names_in(recv.path()).size(), 8u);  // "dosya" three times: dosya, dosya (1), dosya (2)
    EXPECT_TRUE(fs::exists(recv.path() / "dosya (2)"));
    for (const auto& e : fs::recursive_directory_iterator(base.path()))
        EXPECT_FALSE(e.path().filename() == "evil") << "written outside the receive folder";

    EXPECT_EQ(upload("&name=123e4567-e89b-12d3-a456-426614174000.jpg", "img").status, 200);
    const auto done = named("phone_done").back().payload;
    // A UUID name becomes "Telefon " and a 19-character date stamp, with its extension kept.
    EXPECT_TRUE(std::regex_match(done["name"].get<std::string>(), std::regex(R"(Telefon .{19}\.jpg)")));
}

TEST_F(PhoneServer, EmptyUploadAndMissingFolder) {
    // HTTP/1.0 cannot tell where an unannounced body ends: such an upload is refused, never stored.
    const auto unannounced = test::raw_request(port(), "POST /up?k=" + k() + "&name=e.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unannounced.status, 411);
    EXPECT_FALSE(fs::exists(recv.path() / "e.txt"));
    // An announced zero length is a real empty upload: it is saved, it gets a done event, and it
    // sends no progress.
    const auto r =
        test::raw_request(port(), "POST /up?k=" + k() + "&name=e.txt HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fs::file_size(recv.path() / "e.txt"), 0u);
    EXPECT_EQ(named("phone_done").at(0).payload["size"], 0);
    EXPECT_TRUE(named("phone_progress").empty());

    // With the receive folder gone, uploads get 503 while the page is still served.
    fs::remove_all(recv.path());
    auto gone = upload("&name=f.txt", "abc");
    EXPECT_EQ(gone.status_line, "HTTP/1.0 503 No receive folder");
    EXPECT_NE(gone.body.find("No receive folder"), std::string::npos);
    EXPECT_EQ(get("/?k=" + k()).status, 200);

    set_folder("");
    EXPECT_EQ(upload("&name=f.txt", "abc").status, 503);
    fs::create_directories(recv.path());
    std::ofstream(recv.path() / "plain") << "x";
    // A path to a regular file is refused like a missing folder.
    set_folder((recv.path() / "plain").string());
    EXPECT_EQ(upload("&name=f.txt", "abc").status, 503);
    EXPECT_EQ(named("phone_done").size(), 1u);
    // Refusals for a missing folder send no error event.
    EXPECT_TRUE(named("phone_error").empty());
}

TEST_F(PhoneServer, ACutOffUploadLeavesNoFileAndUsesUpItsIndex) {
    EXPECT_EQ(upload("&name=one.txt&batch=C", "1").status, 200);
    {
        test::RawClient c(port());
        // 1000000 bytes are announced but only 300000 are sent before the sending side is closed,
        // so the body ends early.
        c.send("POST /up?k=" + k() + "&name=two.txt&batch=C HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n" +
               std::string(300000, 'z'));
        c.finish_sending();
        const test::RawAnswer r(c.read_all());
        EXPECT_EQ(r.status_line, "HTTP/1.0 500 Upload failed");
    }
    EXPECT_FALSE(fs::exists(recv.path() / "two.txt"));
    for (const auto& e : fs::directory_iterator(recv.path()))
        EXPECT_NE(e.path().extension(), ".part") << "the cut-off upload's part file stayed";
    const auto errors = named("phone_error");
    ASSERT_EQ(errors.size(), 1u);
    // The partial file and its .part are removed, and one error event names the original name.
    EXPECT_EQ(errors[0].payload, (json{{"name", "two.txt"}, {"error", "baglanti yarida kesildi"}}));
    EXPECT_EQ(named("phone_progress").back().payload["done"], 300000);

    EXPECT_EQ(upload("&name=three.txt&batch=C", "3").status, 200);
    // The cut-off upload used index 2 of batch C, so the next upload is third.
    EXPECT_EQ(named("phone_done").back().payload["batch_index"], 3);
    EXPECT_EQ(names_in(recv.path()), (std::set<std::string>{"one.txt", "three.txt"}));
}

TEST_F(PhoneServer, ChunkedBodiesAreRefusedNeverStoredEmpty) {
    const auto chunked = test::raw_request(
        port(), "POST /up?k=" + k() + "&name=c.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n");
    // Chunked bodies get 411 on both paths, so a body without a length is never taken as empty.
    EXPECT_EQ(chunked.status, 411);
    const auto log = test::raw_request(
        port(), "POST /plog?k=" + k() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(log.status, 411);
    EXPECT_FALSE(fs::exists(recv.path() / "c.txt"));
    EXPECT_TRUE(named("phone_done").empty());
}

TEST_F(PhoneServer, UploadsNeverTakeTheReceiversHiddenNames) {
    for (const std::string name : {".abc.mwpart", ".mwbatch-0123456789abcdef", ".."}) {
        // ".." and names starting with a dot are all saved with a leading underscore.
        ASSERT_EQ(upload("&name=" + name, "phone bytes").status, 200) << name;
    }
    for (const auto& e : fs::directory_iterator(recv.path()))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    EXPECT_EQ(read_file(recv.path() / "_.abc.mwpart"), "phone bytes");
}

TEST_F(PhoneServer, AContentLengthThatIsNoNumber) {
    // An upload: the connection closes without an answer, and nothing is written.
    const auto up = test::raw_request(port(), "POST /up?k=" + k() + "&name=n.txt HTTP/1.0\r\nContent-Length: 12x\r\n\r\nabc");
    // An upload with a length that is no number gets no answer at all.
    EXPECT_EQ(up.raw, "");
    EXPECT_TRUE(names_in(recv.path()).empty());
    // A page-log line: accepted with an empty message.
    const auto log = test::raw_request(port(), "POST /plog?k=" + k() + " HTTP/1.0\r\nContent-Length: -1\r\n\r\nabc");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(named("phone_log").at(0).payload, (json{{"msg", ""}}));
    // Without the key it is still a plain refusal.
    EXPECT_EQ(test::raw_request(port(), "POST /up HTTP/1.0\r\nContent-Length: zz\r\n\r\n").status, 403);
    EXPECT_TRUE(named("phone_done").empty());
}

TEST_F(PhoneServer, PageLogTakesTheAnnouncedBytesUpTo500Characters) {
    // More bytes than announced: only the announced ones count.
    auto r = test::raw_request(port(), "POST /plog?k=" + k() + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello world");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "0");
    // The message is cut at 500 characters: 450 a and the first 50 b.
    EXPECT_EQ(post("/plog?k=" + k(), std::string(450, 'a') + std::string(100, 'b') + "tail").status, 200);
    const std::string turkish = "\xC3\xA7";  // two bytes, one character
    std::string long_utf8;
    for (int i = 0; i < 600; ++i) long_utf8 += turkish;
    // 600 ç take 1200 bytes, and the cut at 500 characters keeps 1000 of them, never half a
    // character.
    EXPECT_EQ(post("/plog?k=" + k(), long_utf8).status, 200);
    // The invalid byte 0xFF becomes U+FFFD in the message.
    EXPECT_EQ(post("/plog?k=" + k(), "bad \xFF byte").status, 200);
    // A page log without any length is accepted as empty, unlike an upload.
    EXPECT_EQ(test::raw_request(port(), "POST /plog?k=" + k() + " HTTP/1.0\r\n\r\n").status, 200);

    const auto logs = named("phone_log");
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[0].payload["msg"], "hello");
    EXPECT_EQ(logs[1].payload["msg"], std::string(450, 'a') + std::string(50, 'b'));
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += turkish;
    EXPECT_EQ(logs[2].payload["msg"], expected);
    EXPECT_EQ(logs[3].payload["msg"], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(logs[4].payload["msg"], "");
}

TEST_F(PhoneServer, UrlCarriesAddressPortKeyAndVersion) {
    EXPECT_EQ(server.url(), "http://" + PhoneUploadServer::local_ip() + ":" + std::to_string(port()) + "/?k=" + k() +
                                "&v=" + core::APP_VERSION);
    EXPECT_EQ(server.start(), server.url());  // already running: only the address
    // After stop, nothing accepts connections on the port.
    server.stop();
    EXPECT_FALSE(test::RawClient(port()).connected());
    // Starting again works, and the address it returns matches url and the port now in use.
    const auto restarted = server.start();
    EXPECT_EQ(restarted, server.url());
    EXPECT_EQ(get("/?k=" + k()).status, 200);

    // A second server on the port already taken fails to start and reports that it is not running.
    PhoneUploadServer clash([] { return std::string(); }, nullptr, port());
    EXPECT_THROW(clash.start(), std::system_error);
    EXPECT_FALSE(clash.running());
}

// Memory in use by this process. Under AddressSanitizer freed memory stays in its quarantine and
// inflates the resident size, so the allocator's count of live heap bytes is used there instead.
long memory_in_use_kib() {
#if defined(__SANITIZE_ADDRESS__)
    // The allocator's count is in bytes, divided here into KiB.
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#elif defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    // WorkingSetSize is in bytes.
    return static_cast<long>(counters.WorkingSetSize / 1024);
#else
    // The second field of /proc/self/statm is the resident size in pages. With 4096-byte pages
    // each page counts as 4 KiB. A failed read leaves the count at 0.
    char buf[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    const auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    long pages = 0, resident = 0;
    if (n > 0) std::sscanf(buf, "%ld %ld", &pages, &resident);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
#endif
}

// The largest growth of memory_in_use_kib() while `work` runs, in MiB.
template <class Work>
long memory_growth_mib(Work&& work) {
    // The baseline is taken before the sampler starts, so only growth during work counts.
    const long baseline = memory_in_use_kib();
    std::atomic<long> peak{baseline};
    std::atomic<bool> stop{false};
    // Samples every 5 ms, and only this thread writes the peak until it is joined.
    std::thread sampler([&] {
        while (!stop) {
            peak = std::max(peak.load(), memory_in_use_kib());
            std::this_thread::sleep_for(5ms);
        }
    });
    work();
    stop = true;
    sampler.join();
    // A final sample catches growth after the last tick. Integer division rounds down to whole
    // MiB.
    return (std::max(peak.load(), memory_in_use_kib()) - baseline) / 1024;
}

TEST(PhoneServerLarge, OneGibibyteStreamsToDiskInBoundedMemory) {
    test::TempDir base;
    EnvVar xdg{test::DATA_HOME, base.path().string()};
    test::TempDir recv;
    std::atomic<int> progress{0};
    std::atomic<int> done{0};
    PhoneUploadServer server([&] { return recv.path().string(); },
                             [&](const std::string& e, const json&) {
                                 if (e == "phone_progress") ++progress;
                                 if (e == "phone_done") ++done;
                             },
                             0);
    server.start();
    // 1 GiB is sent in 1 MiB blocks, 1024 sends in all.
    constexpr std::uint64_t SIZE = std::uint64_t{1} << 30;
    // Bytes i % 251 mean no block offset repeats on a power-of-two stride, so a byte in the wrong
    // place shows up.
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i % 251);

    const long grown_mib = memory_growth_mib([&] {
        test::RawClient c(server.bound_port(), 120);
        // Inside the lambda ASSERT_TRUE only leaves the lambda, so the memory measure still ends.
        ASSERT_TRUE(c.send("POST /up?k=" + ACCESS_KEY() + "&name=big.bin HTTP/1.0\r\nContent-Length: " +
                           std::to_string(SIZE) + "\r\n\r\n"));
        for (std::uint64_t sent = 0; sent < SIZE; sent += block.size()) ASSERT_TRUE(c.send(block));
        EXPECT_EQ(test::RawAnswer(c.read_all()).status, 200);
    });

    // Growth below 64 MiB for a 1024 MiB body shows the upload is written to disk as it arrives,
    // not held in memory.
    EXPECT_LT(grown_mib, 64);
    EXPECT_EQ(fs::file_size(recv.path() / "big.bin"), SIZE);
    // One progress event per READ_CHUNK bytes, and SIZE divides evenly into them.
    EXPECT_EQ(progress, int(SIZE / READ_CHUNK));
    EXPECT_EQ(done, 1);
    // Spot checks of the content at block boundaries.
    std::ifstream in(recv.path() / "big.bin", std::ios::binary);
    for (std::uint64_t off : {std::uint64_t{0}, SIZE / 2 + 12345, SIZE - 7}) {
        in.seekg(static_cast<std::streamoff>(off));
        char ch = 0;
        in.read(&ch, 1);
        // Every block is the same, so the byte at off is (off % block size) % 251. For example
        // SIZE - 7 lies 1048569 bytes into the last block, which holds 1048569 % 251 = 142.
        EXPECT_EQ(ch, char((off % block.size()) % 251)) << off;
    }
}

}  // namespace
