// Api to Api over loopback: folders and files arrive byte-identical, with the events, logs and history
// entries that the page relies on.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>
#include <set>

#include "app/manifest.h"
#include "core/names.h"
#include "integration/transfer_fixture.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using platform::path_from_utf8;
using platform::utf8_of;

namespace {

// Each test gets a fresh fixture: a receiver listening on a free loopback port with PIN 4321 that
// accepts by default, and a sender. Its send() waits for the sender's final status and, when that
// is "done", also for a new recv_done on the receiver's side.
class Transfer : public test::TransferTest {};

TEST_F(Transfer, FolderArrivesByteIdenticalWithEventsAndHistory) {
    // A non-ASCII folder name exercises the UTF-8 conversions of path_from_utf8 and utf8_of on
    // both sides and in the history paths.
    const fs::path album = src / path_from_utf8("Tatil Fotoğrafları");
    write_file(album / "a b.txt", "hello");
    write_file(album / "empty.bin", "");
    // 300000 bytes and 65536 * 2 + 3 bytes (below) each span several 64 KiB pieces; the fixed
    // seeds 7 and 8 keep the contents reproducible.
    write_file(album / path_from_utf8("alt/çiçek.jpg"), test::random_bytes(300000, 7));
    write_file(album / "alt/derin/B.txt", test::random_bytes(65536 * 2 + 3, 8));
    // This subfolder holds no files, so it is expected not to be created at the destination
    // (checked below).
    fs::create_directories(album / "bos-klasor");

    const core::json end = send(album);
    ASSERT_EQ(end["state"], "done") << end.dump();
    EXPECT_EQ(end["msg"], "Transfer complete");

    const fs::path dest = inbox / path_from_utf8("Tatil Fotoğrafları");
    EXPECT_EQ(test::tree(dest), test::tree(album));
    EXPECT_FALSE(fs::exists(dest / "bos-klasor"));
    // Nothing hidden is left behind once the item is complete.
    for (auto& e : fs::directory_iterator(inbox)) EXPECT_EQ(e.path(), dest);

    // Sender status sequence, then send_done, then the history notification.
    std::vector<std::string> order;
    // Only the status states and these two event names are kept, so progress and log events do not
    // disturb the order comparison.
    for (auto& e : ssink.events())
        if (e.name == "send_status") order.push_back(e.payload["state"]);
        else if (e.name == "send_done" || e.name == "history_changed") order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"connecting", "securing", "secure", "waiting", "done", "send_done",
                                               "history_changed"}));
    EXPECT_EQ(ssink.named("send_status")[0].payload["msg"], "Connecting to 127.0.0.1:" + std::to_string(port) + "…");

    const auto prompts_seen = rsink.named("incoming");
    ASSERT_EQ(prompts_seen.size(), 1u);
    const auto& inc = prompts_seen[0].payload;
    // The label counts the four files, including the empty one; the empty subfolder is not
    // counted.
    EXPECT_EQ(inc["name"], "Tatil Fotoğrafları · 4 dosya");
    EXPECT_EQ(inc["is_folder"], true);
    EXPECT_EQ(inc["fits"], true);
    // 5 + 300000 + 131075 = 431080 bytes; the empty file adds nothing.
    EXPECT_EQ(inc["size"], 5 + 300000 + 65536 * 2 + 3);

    // Progress: last receive event is complete and named after the file inside the folder.
    const auto rp = rsink.named("recv_progress");
    ASSERT_FALSE(rp.empty());
    EXPECT_EQ(rp.back().payload["pct"], 100);
    // The first progress event comes before any rate can be measured, so its speed is 0 and it has
    // no ETA.
    EXPECT_EQ(rp.front().payload["speed"], 0.0);
    EXPECT_TRUE(rp.front().payload["eta"].is_null());
    EXPECT_EQ(rsink.named("recv_done").at(0).payload["name"], "Tatil Fotoğrafları");
    EXPECT_EQ(rsink.logs().back(), "✅ Alindi: " + utf8_of(dest));

    const auto sent = history("send");
    const auto recv = history("recv");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "completed");
    EXPECT_EQ(sent[0]["endpoint"], "127.0.0.1");
    // Four files, as in the incoming label; the empty folder is not counted here either.
    EXPECT_EQ(sent[0]["count"], 4);
    EXPECT_EQ(recv[0]["path"], utf8_of(dest));
    EXPECT_EQ(recv[0]["endpoint"], "127.0.0.1");
    EXPECT_EQ(recv[0]["ext"], "folder");
    EXPECT_EQ(recv[0]["is_folder"], true);
}

// The fast paths (small files read and sent with their header, large ones spliced in pieces) still
// report every piece on both sides, and a folder of thousands of files arrives whole.
TEST_F(Transfer, ProgressFollowsEveryPieceAndManyFilesArriveWhole) {
    const fs::path dir = src / "mix";
    // The sizes sit on both sides of the 16 KiB edge (16384 and 16385) and the 64 KiB edge (65536
    // and 65537), plus three full pieces and a 5-byte tail, and an empty file.
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"a/one.bin", 100}, {"a/small-edge.bin", 16 * 1024}, {"b/over-edge.bin", 16 * 1024 + 1},
        {"b/chunks.bin", 65536 * 3 + 5}, {"b/chunk-edge.bin", 65536}, {"b/over-chunk.bin", 65537},
        {"c/empty.bin", 0}};
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The index is used as the seed, so each file gets different contents.
        write_file(dir / sizes[i].first, test::random_bytes(sizes[i].second, static_cast<unsigned>(i)));
        total += static_cast<std::int64_t>(sizes[i].second);
    }
    // 3000 small files spread over 20 folders d0..d19; each holds its own index as text, adding
    // 10×1 + 90×2 + 900×3 + 2000×4 = 10890 bytes to the total.
    for (int i = 0; i < 3000; ++i) {
        const std::string rel = "many/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
        write_file(dir / rel, std::to_string(i));
        total += static_cast<std::int64_t>(std::to_string(i).size());
    }

    const core::json end = send(dir);
    ASSERT_EQ(end["state"], "done") << end.dump();
    EXPECT_EQ(test::tree(inbox / "mix"), test::tree(dir));

    for (const char* event : {"send_progress", "recv_progress"}) {
        SCOPED_TRACE(event);
        // Sender events are checked on the sender's sink and receiver events on the receiver's;
        // both must satisfy the same rules.
        const auto& sink = std::string(event) == "send_progress" ? ssink : rsink;
        const auto evs = sink.named(event);
        ASSERT_FALSE(evs.empty());
        // Each event's increase over the previous one is credited to the name it carries; the
        // first event is compared with itself, so it contributes nothing.
        std::int64_t last = evs.front().payload["done"];
        std::map<std::string, std::int64_t> per_name;
        for (const auto& e : evs) {
            const std::int64_t done = e.payload["done"];
            EXPECT_GE(done, last);
            EXPECT_LE(done - last, 65536);  // no piece larger than a chunk goes unreported
            // Names take the form "mix › " plus the path inside the folder, as the per-file check
            // below expects.
            per_name[e.payload["name"]] += done - last;
            last = done;
        }
        // Both the final count and the announced size must equal the bytes written above, so
        // nothing is skipped or counted twice.
        EXPECT_EQ(evs.back().payload["done"], total);
        EXPECT_EQ(evs.back().payload["size"], total);
        EXPECT_EQ(evs.back().payload["pct"], 100);
        for (const auto& [rel, size] : sizes)
            EXPECT_EQ(per_name["mix › " + rel], static_cast<std::int64_t>(size)) << rel;
    }
}

TEST_F(Transfer, TakenNamesAreNeverOverwritten) {
    write_file(src / "report.pdf", "new report");
    // An existing file at the destination name must survive untouched.
    write_file(inbox / "report.pdf", "old report");
    write_file(src / "Photos/x.jpg", "x");
    // An existing folder, even an empty one, also counts as a taken name.
    fs::create_directories(inbox / "Photos");

    ASSERT_EQ(send(src / "report.pdf")["state"], "done");
    ASSERT_EQ(send(src / "Photos")["state"], "done");
    EXPECT_EQ(read_file(inbox / "report.pdf"), "old report");
    // The new copy gets " (1)" inserted before the extension.
    EXPECT_EQ(read_file(inbox / "report (1).pdf"), "new report");
    EXPECT_EQ(read_file(inbox / "Photos (1)/x.jpg"), "x");
    // The folder goes to "Photos (1)", and nothing is added to the existing "Photos".
    EXPECT_TRUE(fs::is_empty(inbox / "Photos"));
}

TEST_F(Transfer, ZeroByteFileAndSingleFileLabel) {
    write_file(src / "empty.txt", "");
    ASSERT_EQ(send(src / "empty.txt")["state"], "done");
    EXPECT_TRUE(fs::exists(inbox / "empty.txt"));
    EXPECT_EQ(fs::file_size(inbox / "empty.txt"), 0u);
    // A single file is labelled with its bare name, without the " · N dosya" count that folders
    // get.
    EXPECT_EQ(rsink.named("incoming").at(0).payload["name"], "empty.txt");
    EXPECT_EQ(rsink.named("incoming").at(0).payload["is_folder"], false);
}

TEST_F(Transfer, RefusalsReachTheSenderWithTheirReason) {
    write_file(src / "a.txt", "a");
    // The fixture's incoming handler answers with this flag, so the receiver declines.
    accept = false;
    core::json end = send(src / "a.txt");
    EXPECT_EQ(end["state"], "rejected");
    EXPECT_EQ(end["msg"], "Receiver declined");
    // The receiver logs after sending its refusal, so the sender may finish first.
    EXPECT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        // The log must be the receiver's latest event, and wait_for keeps polling until it
        // appears.
        return !evs.empty() && evs.back().name == "log" && evs.back().payload["msg"] == "a.txt declined";
    }));

    accept = true;
    // prompts counts the calls to the fixture's incoming handler.
    const int before = prompts;
    // "9999" differs from the receiver's PIN 4321.
    end = send(src / "a.txt", "9999");
    EXPECT_EQ(end["state"], "rejected");
    EXPECT_EQ(end["msg"], "Wrong PIN (or not the receiver you meant)");
    // The PIN is checked in the exchange before any prompt, so the count must not change.
    EXPECT_EQ(prompts, before);  // no prompt for a wrong PIN
    // The exchange refuses before the receiver logs, so the sender may finish first.
    EXPECT_TRUE(rsink.wait_for([](const std::vector<test::Event>& evs) {
        return !evs.empty() && evs.back().name == "log" &&
               evs.back().payload["msg"].get<std::string>().find(" · yanlis PIN") != std::string::npos;
    }));
    // A refused send leaves no history entry.
    EXPECT_TRUE(history("send").empty());
    // Neither refusal may create the file in the inbox.
    EXPECT_FALSE(fs::exists(inbox / "a.txt"));
}

TEST_F(Transfer, EmptyFolderAndMissingPathFailBeforeConnecting) {
    fs::create_directories(src / "only-folders/inner");
    // A folder that holds only subfolders has no files, so it counts as empty.
    EXPECT_EQ(send(src / "only-folders")["msg"], "Folder is empty");
    // A missing path is refused in send_file's own return value, before any connection.
    EXPECT_EQ(sender->send_file((src / "nope").string(), "127.0.0.1", port, PIN),
              (core::json{{"ok", false}, {"error", "File/folder not found"}}));
    // An empty path gets the same error.
    EXPECT_EQ(sender->send_file("", "127.0.0.1", port, PIN)["error"], "File/folder not found");
    // Earlier events are cleared so that wait_send_end sees only the next send.
    ssink.clear();
    write_file(src / "f", "x");
    // The port is given as text here; the error arrives later as the final status event, not in
    // the return value.
    sender->send_file((src / "f").string(), "127.0.0.1", "abc", PIN);
    EXPECT_EQ(ssink.wait_send_end()["msg"], "Port must be a number");
    // The send thread is joined before checking history, so it has finished recording.
    sender->engine().sender().join();
    EXPECT_TRUE(history("send").empty());
    EXPECT_TRUE(rsink.named("incoming").empty());
}

TEST_F(Transfer, RefusedConnectionIsRecordedAsFailed) {
    write_file(src / "a.txt", "a");
    // With nobody listening, the connection is refused at once.
    receiver->stop_listening();
    const core::json end = send(src / "a.txt");
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["msg"], "Connection refused — the RECEIVER must press 'Start Listening' on the Receive screen");
    const auto sent = history("send");
    ASSERT_EQ(sent.size(), 1u);
    // Unlike a refusal by the receiver, a connection failure is recorded in history, with the
    // status "failed".
    EXPECT_EQ(sent[0]["status"], "failed");
    EXPECT_EQ(sent[0]["name"], "a.txt");
}

TEST_F(Transfer, FilesInAFolderGoInCodePointOrder) {
    write_file(src / "d/a.txt", "a");
    write_file(src / "d/B.txt", "B");
    write_file(src / "d/sub/c.txt", "c");
    const auto m = app::_build_manifest(src / "d");
    ASSERT_EQ(m.files.size(), 3u);
    // In code-point order 'B' (0x42) sorts before 'a' (0x61), and the folder's own files come
    // before its subfolder's.
    EXPECT_EQ(m.files[0].rel, "B.txt");
    EXPECT_EQ(m.files[1].rel, "a.txt");
    EXPECT_EQ(m.files[2].rel, "sub/c.txt");
    // The transfer id combines the path with the root folder in front, "d/sub/c.txt", and the
    // file's size, 1 byte.
    EXPECT_EQ(m.files[2].tid, core::transfer_id("d/sub/c.txt", 1));
    EXPECT_EQ(m.root, "d");
    // A trailing slash does not change the root name.
    EXPECT_EQ(app::_build_manifest(src / "d/").root, "d");
}

// Folders with many subfolders are walked by two threads; the list keeps each folder's files
// together, in code-point order, before its subfolders, with every file once.
TEST_F(Transfer, ManifestOfManySubfoldersKeepsEachFolderTogether) {
    std::set<std::string> expected;
    for (int d = 0; d < 6; ++d) {
        std::string top = "t";
        // Appending is used instead of "t" + ..., because GCC 12 at -O3 gives a false -Wrestrict
        // warning on the latter.
        top += std::to_string(d);  // not "t" + ...: GCC 12 warns falsely (-Wrestrict) at -O3
        for (const char* name : {"b.txt", "a.txt", "C.txt"}) {
            write_file(src / "d" / top / name, "x");
            expected.insert(top + "/" + name);
        }
        for (const char* name : {"z.bin", "y.bin"}) {
            write_file(src / "d" / top / "inner" / name, "yy");
            expected.insert(top + "/inner/" + name);
        }
    }
    // Six top folders with five files each give 30 entries.
    const auto m = app::_build_manifest(src / "d");
    ASSERT_EQ(m.files.size(), expected.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const auto& rel = m.files[i].rel;
        EXPECT_TRUE(seen.insert(rel).second) << rel;
        // The id must be derived from the root-prefixed path and the listed size.
        EXPECT_EQ(m.files[i].tid, core::transfer_id("d/" + rel, static_cast<std::int64_t>(m.files[i].size)));
        // Each top folder's block is five entries long, so every fifth index starts a new block;
        // "C.txt" comes before "a.txt" in code-point order.
        if (i % 5 == 0) {  // each top folder: its three files, then the two of its subfolder
            const std::string top = rel.substr(0, rel.find('/'));
            const std::vector<std::string> want{top + "/C.txt", top + "/a.txt", top + "/b.txt", top + "/inner/y.bin",
                                                top + "/inner/z.bin"};
            for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(m.files.at(i + k).rel, want[k]);
        }
    }
    EXPECT_EQ(seen, expected);
}

// Links to files are sent as the files they name; links to folders, broken links and anything that
// is not a regular file are left out.
#ifndef _WIN32  // Windows has no named pipes in folders, and making links there needs privileges.
TEST_F(Transfer, ManifestFollowsLinksToFilesOnly) {
    write_file(src / "d/real.txt", "abc");
    write_file(src / "elsewhere/inside.txt", "x");
    // The link to a file must be listed, with its target's size of 3 bytes.
    fs::create_symlink(src / "d/real.txt", src / "d/link.txt");
    fs::create_symlink(src / "elsewhere", src / "d/folder-link");
    fs::create_symlink(src / "d/missing", src / "d/broken");
    // A named pipe is not a regular file, so it must be left out.
    ASSERT_EQ(::mkfifo((src / "d/pipe").c_str(), 0600), 0);
    const auto m = app::_build_manifest(src / "d");
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (const auto& f : m.files) listed.emplace_back(f.rel, f.size);
    // Only two entries remain, with "link.txt" before "real.txt" by code point.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::int64_t>>{{"link.txt", 3}, {"real.txt", 3}}));
}
#endif

TEST_F(Transfer, PathInfoDescribesFilesAndFolders) {
    write_file(src / "d/a.txt", "abc");
    write_file(src / "d/sub/b.txt", std::string(2048, 'x'));
    EXPECT_EQ(sender->path_info((src / "d").string()),
              (core::json{{"name", "d"}, {"size", 2051}, {"human", "2.0 KB"}, {"is_folder", true}, {"count", 2}}));
    EXPECT_EQ(sender->path_info((src / "d/a.txt").string()),
              (core::json{{"name", "a.txt"}, {"size", 3}, {"human", "3 B"}, {"is_folder", false}, {"count", 1}}));
    // A path that does not exist gives null rather than an error object.
    EXPECT_TRUE(sender->path_info((src / "missing").string()).is_null());
}

}  // namespace
