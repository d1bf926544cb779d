// `vantelo receive` run as the real executable (its path is the first argument): the folder it is
// given, and the tunnel tool it starts when its own process is killed with SIGKILL. And `vantelo`
// without a verb where the window's module is missing or unusable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string g_binary;

// One run of the executable, its standard output and error going to files.
class Process {
public:
    Process(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env)
        : out_(dir / "out.txt"), err_(dir / "err.txt") {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
        ::close(in);
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit code, or -1 when it has not ended within `limit` (it is then killed).
    int wait(std::chrono::milliseconds limit = 30s) {
        int status = 0;
        const bool ended = test::wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return test::read_file(out_); }
    std::string err() const { return test::read_file(err_); }
    bool says(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return test::wait_for([&] { return out().find(text) != std::string::npos; }, limit);
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// Gone: no such process, or only its exit status left for a parent to collect.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

class Receive : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                           {"HOME", tmp.path().string()},
                                           {"VANTELO_NEARBY_IFACE", "127.0.0.1"}};

    std::vector<std::string> receive(const fs::path& folder, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{g_binary, "receive", folder.string(), "--port", "0", "--pin", "4321", "--yes",
                                      "--hidden"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(Receive, AMissingFolderIsCreatedWithItsParentsAndSaidSo) {
    for (const auto& folder : {tmp.path() / "new" / "deeper" / "inbox", tmp.path() / "existing"}) {
        const bool existed = folder.filename() == "existing";
        if (existed) fs::create_directories(folder);
        fs::create_directories(tmp.path() / "run");
        Process r(tmp.path() / "run", receive(folder, {"--no-phone"}), env);
        ASSERT_TRUE(r.says("Receiving into " + folder.string())) << r.out() << r.err();
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(r.out().find("Created folder " + folder.string()) != std::string::npos, !existed) << r.out();
        r.signal(SIGTERM);
        EXPECT_EQ(r.wait(), 0) << r.err();
    }
}

// What is there and cannot be received into fails at once, in words, touching nothing.
TEST_F(Receive, APathThatCannotTakeFilesFailsWithItsReason) {
    const fs::path file = tmp.path() / "notes.txt";
    test::write_file(file, "not a folder");
    const fs::path locked = tmp.path() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms(0555), fs::perm_options::replace);
    fs::permissions(tmp.path(), fs::perms(0755), fs::perm_options::replace);

    // The system's administrator may write anywhere: the locked folder is tried as another user.
    std::vector<std::string> as_other_user;
    if (::geteuid() == 0) as_other_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const fs::path others_config = tmp.path() / "others-config";
    fs::create_directories(others_config);
    fs::permissions(others_config, fs::perms(0777), fs::perm_options::replace);

    struct Case {
        fs::path folder;
        std::string error;
        bool other_user = false;
    };
    const Case cases[] = {
        {file, file.string() + " is not a folder"},
        {file / "inbox", "cannot create folder " + (file / "inbox").string() + ": Not a directory"},
        {locked, "cannot write into " + locked.string() + ": Permission denied", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = receive(c.folder, {"--no-phone"});
        auto run_env = env;
        if (c.other_user) {
            args.insert(args.begin(), as_other_user.begin(), as_other_user.end());
            run_env["XDG_CONFIG_HOME"] = others_config.string();
        }
        const fs::path dir = tmp.path() / ("run-" + std::to_string(&c - cases));
        fs::create_directories(dir);
        Process r(dir, args, run_env);
        EXPECT_EQ(r.wait(), 1) << c.folder;
        EXPECT_EQ(r.err(), "vantelo receive: " + c.error + "\n") << c.folder;
        EXPECT_EQ(r.out().find("Receiving into"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::is_empty(locked));
}

// The receiver waits for its stop signals with them blocked; the tunnel tool it starts must not
// inherit that, or the signal sent when its parent dies never reaches it.
TEST_F(Receive, TheTunnelToolEndsWhenTheReceiverIsKilled) {
    const fs::path bin = tmp.path() / "bin";
    const fs::path pid_file = tmp.path() / "tool.pid";
    test::write_executable(bin / "cloudflared",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'cloudflared version 2024.1.0'; exit 0; fi\n"
                           "echo $$ > '" + pid_file.string() + ".tmp'\n"
                           "mv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'\n"
                           "echo 'INF |  https://stand-in-tunnel.trycloudflare.com  |'\n"
                           "while :; do sleep 0.2; done\n");
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    const fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(tmp.path() / "run");
    Process r(tmp.path() / "run", receive(inbox, {"--remote"}), env);
    ASSERT_TRUE(r.says("Remote link: https://stand-in-tunnel")) << r.out() << r.err();
    const pid_t tool = std::stoi(test::read_file(pid_file));
    ASSERT_FALSE(process_gone(tool));

    r.signal(SIGKILL);
    EXPECT_EQ(r.wait(), 128 + SIGKILL);
    EXPECT_TRUE(test::wait_for([&] { return process_gone(tool); }, 5s));
    if (!process_gone(tool)) ::kill(-tool, SIGKILL);
}

#ifdef VANTELO_WINDOW_MODULE
// The window's module is looked for beside the program: whatever is wrong there is said in one line,
// and the program ends with 2 before any toolkit starts.
TEST(WindowModule, OneThatIsMissingOrUnusableIsSaidInOneLine) {
    const test::TempDir tmp;
    const fs::path text = tmp.path() / "notes.txt";
    test::write_file(text, "no module at all");
    struct Case {
        fs::path beside;  // put beside the program under the module's name, when not empty
        std::string said;
    };
    const Case cases[] = {
        {{}, "vantelo: the desktop window cannot be loaded ("},
        {text, "vantelo: the desktop window cannot be loaded ("},
        {VANTELO_TEST_MODULE, " is not the desktop window's module\n"},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp.path() / ("case-" + std::to_string(&c - cases));
        fs::create_directories(dir);
        // A link of the program's own file: the loader looks beside the path it was started from.
        std::error_code ec;
        fs::create_hard_link(g_binary, dir / "vantelo", ec);
        if (ec) fs::copy_file(g_binary, dir / "vantelo");
        if (!c.beside.empty()) fs::copy_file(c.beside, dir / VANTELO_WINDOW_MODULE);
        Process p(dir, {(dir / "vantelo").string()}, {});
        EXPECT_EQ(p.wait(), 2) << c.said;
        const std::string err = p.err();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_VANTELO\n", argv[0]);
        return 2;
    }
    g_binary = fs::absolute(argv[1]).string();
    return RUN_ALL_TESTS();
}
