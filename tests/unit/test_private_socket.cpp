// The window's local socket without a session runtime folder: the private folder it lives in, and
// the user at the other end of a connection. Cases of another user's files run when the tests may
// make them (as root); a connection from another user is made by a child that changes its user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/private_folder.h"
#include "platform/user.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t OTHER_USER = 65534;

bool can_act_as_others() { return ::geteuid() == 0; }

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

enum class Found { NOTHING, FOLDER, FOLDER_0755, FILE, LINK_TO_FOLDER, OTHERS_FOLDER, OTHERS_FILE, MISSING_PARENT };

// Puts `what` at `p` (a link points to a private folder of ours beside it).
void plant(const fs::path& p, Found what) {
    switch (what) {
    case Found::NOTHING:
    case Found::MISSING_PARENT:
        break;
    case Found::FOLDER:
    case Found::OTHERS_FOLDER:
        fs::create_directory(p);
        fs::permissions(p, fs::perms(0700), fs::perm_options::replace);
        test::write_file(p / "kept", "x");
        break;
    case Found::FOLDER_0755:
        fs::create_directory(p);
        fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
        break;
    case Found::FILE:
    case Found::OTHERS_FILE:
        test::write_file(p, "an earlier socket or anything else");
        break;
    case Found::LINK_TO_FOLDER:
        fs::create_directory(p.string() + "-target");
        fs::permissions(p.string() + "-target", fs::perms(0700), fs::perm_options::replace);
        fs::create_directory_symlink(p.string() + "-target", p);
        break;
    }
    if (what == Found::OTHERS_FOLDER || what == Found::OTHERS_FILE) {
        ASSERT_EQ(::lchown(p.c_str(), OTHER_USER, OTHER_USER), 0);
    }
}

TEST(PrivateFolder, IsMadeOrRepairedWhenOursAndRefusedWhenAnotherUsersOrUnmakeable) {
    struct Case {
        Found found;
        bool usable;
        bool others = false;
    };
    const Case cases[] = {
        {Found::NOTHING, true},         {Found::FOLDER, true},
        {Found::FOLDER_0755, true},     {Found::FILE, true},
        {Found::LINK_TO_FOLDER, true},  {Found::MISSING_PARENT, false},
        {Found::OTHERS_FOLDER, false, true}, {Found::OTHERS_FILE, false, true},
    };
    for (const auto& c : cases) {
        if (c.others && !can_act_as_others()) continue;
        const test::TempDir tmp;
        const fs::path p = c.found == Found::MISSING_PARENT ? tmp.path() / "absent" / "vantelo-1" : tmp.path() / "vantelo-1";
        plant(p, c.found);
        const int row = static_cast<int>(c.found);
        struct stat before {};
        ::lstat(p.c_str(), &before);

        const auto made = platform::make_private_folder(p);
        ASSERT_EQ(made.has_value(), c.usable) << row;
        if (c.usable) {
            EXPECT_EQ(*made, p);
            EXPECT_TRUE(platform::is_private_folder(p)) << row;
            EXPECT_EQ(mode_of(p), 0700u) << row;
            if (c.found == Found::FOLDER) {
                EXPECT_TRUE(fs::exists(p / "kept"));  // a good folder is used as found
            }
            if (c.found == Found::LINK_TO_FOLDER) {
                EXPECT_TRUE(fs::is_directory(p.string() + "-target"));  // followed by nothing
            }
        } else if (c.others) {
            // Left as it was: neither used nor touched.
            struct stat after {};
            ASSERT_EQ(::lstat(p.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, OTHER_USER);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_FALSE(platform::is_private_folder(p));
        }
    }
}

// A session's runtime folder is used only as it is: never made, changed or followed through a link.
TEST(PrivateFolder, ARuntimeFolderCountsOnlyWhenOnlyThisUserCanEnterIt) {
    struct Case {
        Found found;
        bool is_private;
        bool others = false;
    };
    const Case cases[] = {{Found::FOLDER, true},         {Found::FOLDER_0755, false}, {Found::FILE, false},
                          {Found::LINK_TO_FOLDER, false}, {Found::NOTHING, false},     {Found::OTHERS_FOLDER, false, true}};
    for (const auto& c : cases) {
        if (c.others && !can_act_as_others()) continue;
        const test::TempDir tmp;
        const fs::path p = tmp.path() / "runtime";
        plant(p, c.found);
        const unsigned mode = mode_of(p);
        EXPECT_EQ(platform::is_private_folder(p), c.is_private) << static_cast<int>(c.found);
        EXPECT_EQ(mode_of(p), mode);
    }
}

TEST(PrivateFolder, AnotherUsersNameFallsBackToTheNextCandidate) {
    if (!can_act_as_others()) GTEST_SKIP() << "making another user's file needs root";
    const test::TempDir tmp;
    const fs::path taken = tmp.path() / "vantelo-0", spare = tmp.path() / "data" / "window";
    plant(taken, Found::OTHERS_FILE);
    fs::create_directories(spare.parent_path());
    EXPECT_EQ(platform::first_private_folder({taken, spare}), spare);
    EXPECT_EQ(platform::first_private_folder({taken, spare}), spare);  // the same answer at every launch
    EXPECT_FALSE(platform::first_private_folder({taken}));
}

TEST(PeerUser, TheOtherEndOfALocalSocketIsKnownByItsUser) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(platform::peer_user(pair[0]), std::to_string(::geteuid()));
    EXPECT_EQ(platform::user_id(), std::to_string(::geteuid()));
    EXPECT_TRUE(platform::peer_is_same_user(pair[1]));
    ::close(pair[0]);
    ::close(pair[1]);

    const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(platform::peer_user(not_a_socket));
    EXPECT_FALSE(platform::peer_is_same_user(not_a_socket));
    ::close(not_a_socket);
}

// Both directions: a server sees that a client runs as another user, and the client sees the same
// of the server.
TEST(PeerUser, AConnectionFromAnotherUserIsToldApart) {
    if (!can_act_as_others()) GTEST_SKIP() << "running as another user needs root";
    const test::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0777), fs::perm_options::replace);
    const fs::path path = tmp.path() / "window";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::listen(server, 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status 0: connected as the other user and found the server not of its own user.
        if (::setgid(OTHER_USER) != 0 || ::setuid(OTHER_USER) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        ::_exit(platform::peer_user(fd) == "0" && !platform::peer_is_same_user(fd) ? 0 : 4);
    }
    const int conn = ::accept(server, nullptr, nullptr);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(platform::peer_user(conn), std::to_string(OTHER_USER));
    EXPECT_FALSE(platform::peer_is_same_user(conn));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(conn);
    ::close(server);
}

}  // namespace
