// The tunnel launcher against small stand-in cloudflared scripts written into a temporary folder.
#include "phone_tunnel/tunnel.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <mutex>
#include <thread>

#include "core/data_dir.h"
#include "phone_tunnel/lifeline.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/wait.h"
#include "support/temp_dir.h"
#include "vantelo/settings.h"

namespace fs = std::filesystem;
using namespace phone_tunnel;
using namespace std::chrono_literals;

namespace {

using test::EnvVar;
using test::wait_for;

// Checks the tunnel launcher. match_tunnel_address picks the first lowercase https address of the
// tunnel domain out of a line of output. PhoneTunnel runs a tool found by its Finder, reads both
// of its streams line by line, and returns that first address from start. stop ends the tool,
// killing it if it ignores termination for STOP_GRACE. find_cloudflared walks candidate paths,
// restores a missing execute bit, and probes bare names with a time limit. The shell scripts used
// here write their pid and arguments to files beside them, so each test reads back which process
// ran and how it was called.
const std::string TUNNEL_DOMAIN = settings::TUNNEL_DOMAIN;

// Gives an empty string for a missing file, because reading from a failed stream yields nothing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TunnelAddress, OnlyLowercaseAddressesOfTheTunnelDomain) {
    // An upper-case copy shows that the domain must be lowercase. A copy with each dot turned into
    // X shows that the dots match only themselves.
    std::string upper = TUNNEL_DOMAIN, dotless = TUNNEL_DOMAIN;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : dotless) c = c == '.' ? 'X' : c;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"INF |  https://quiet-river-42." + TUNNEL_DOMAIN + "  |", "https://quiet-river-42." + TUNNEL_DOMAIN},
        {"xhttps://a-b." + TUNNEL_DOMAIN + "/path?q", "https://a-b." + TUNNEL_DOMAIN},
        {"https://Quiet-River." + TUNNEL_DOMAIN, std::nullopt},
        {"HTTPS://QUIET." + upper, std::nullopt},
        {"https://quiet." + upper, std::nullopt},
        {"http://plain." + TUNNEL_DOMAIN, std::nullopt},
        {"https://." + TUNNEL_DOMAIN, std::nullopt},
        {"https://dots-match-only-dots." + dotless, std::nullopt},
        {"see https://api." + TUNNEL_DOMAIN + ".example.org", "https://api." + TUNNEL_DOMAIN},
        {"no address here", std::nullopt},
    };
    // Prefixes, suffixes, paths and queries around an address are dropped. Capitals, plain http
    // and an empty first label give no match.
    for (const auto& [line, expected] : cases) EXPECT_EQ(match_tunnel_address(line), expected) << line;
}

// The stand-in tools are shell scripts, which Windows cannot run.
#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
    // The result of stat is not checked: a missing file leaves st zeroed, and the function then
    // gives 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Signal 0 sends nothing and only checks the process. Only ESRCH counts as gone, so a refused
// check reads as still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Tunnel : public ::testing::Test {
protected:
    test::TempDir dir;

    // A stand-in tool: `body` runs under /bin/sh; it records its pid and arguments first.
    fs::path script(const std::string& name, const std::string& body, unsigned mode = 0755) {
        // The pid and args files are written before the body runs. When the body ends with exec,
        // the recorded pid stays the pid of the process that stop must end.
        const fs::path p = dir.path() / name;
        test::write_executable(p,
                               "#!/bin/sh\necho $$ > '" + (dir.path() / (name + ".pid")).string() + "'\n" +
                                   "echo \"$@\" > '" + (dir.path() / (name + ".args")).string() + "'\n" + body + "\n",
                               mode);
        return p;
    }
    // stoi stops at the trailing newline, and it throws if the script never ran and the file is
    // empty or missing.
    pid_t pid_of(const std::string& name) { return std::stoi(read_file(dir.path() / (name + ".pid"))); }

    // A Finder that skips the search and always returns this path.
    static PhoneTunnel::Finder at(const fs::path& p) {
        return [p]() -> std::optional<std::string> { return p.string(); };
    }
};

TEST_F(Tunnel, FindsTheAddressAmongOtherTextOnEitherStream) {
    // The first line names the domain with no https address, so it must not match. The address
    // comes on stderr with trailing blanks. A later address follows, and exec sleep keeps the
    // process alive for stop.
    const auto tool = script("cloudflared",
                             "echo 'INF Requesting new quick Tunnel on " + TUNNEL_DOMAIN + "...'\n"
                             "echo 'INF |  https://quiet-river-42." + TUNNEL_DOMAIN + "   |  ' >&2\n"
                             "echo 'INF later https://second-address." + TUNNEL_DOMAIN + "'\n"
                             "echo 'INF done'\n"
                             "exec sleep 600");
    std::mutex m;
    std::vector<std::string> lines;
    // The listener runs on the reader's side, so the lines are guarded by m. Throwing on the
    // "later" line checks that a failing listener does not end the reading.
    PhoneTunnel t(8770, [&](const std::string& l) {
        std::lock_guard lk(m);
        lines.push_back(l);
        if (l.find("later") != std::string::npos) throw std::runtime_error("a listener that fails");
    }, at(tool));

    // start returns once the first address appears, long before the 10 s deadline.
    EXPECT_EQ(t.start(10s), "https://quiet-river-42." + TUNNEL_DOMAIN);
    EXPECT_EQ(t.url(), "https://quiet-river-42." + TUNNEL_DOMAIN);
    // The recorded arguments show the command line start builds from the port, here 8770.
    EXPECT_EQ(read_file(dir.path() / "cloudflared.args"), "tunnel --url http://127.0.0.1:8770 --no-autoupdate\n");
    {
        std::lock_guard lk(m);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "INF |  https://quiet-river-42." + TUNNEL_DOMAIN + "   |");  // trailing blanks removed
    }
    // A later address does not replace the first, and a failing listener does not stop the reading.
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard lk(m);
            return !lines.empty() && lines.back() == "INF done";
        },
        10s));
    EXPECT_EQ(t.url(), "https://quiet-river-42." + TUNNEL_DOMAIN);

    // The pid is read before stop, so that stop can then be shown to have ended that very process.
    const pid_t pid = pid_of("cloudflared");
    t.stop();
    EXPECT_TRUE(process_gone(pid));
    // After stop, url is empty again.
    EXPECT_FALSE(t.url());
    t.stop();  // twice is harmless
}

TEST_F(Tunnel, AnAddressInCapitalsIsNotRecognised) {
    // The only address is in capitals, so nothing matches and start gives up after 1 s with the
    // same timeout message as a silent tool.
    const auto tool = script("cloudflared", "echo 'https://LOUD-NAME." + TUNNEL_DOMAIN + "'\nexec sleep 600");
    PhoneTunnel t(8770, nullptr, at(tool));
    EXPECT_FALSE(t.start(1s));
    EXPECT_EQ(t.error(), "adres zaman asimina ugradi");
}

TEST_F(Tunnel, AToolThatEndsAtOnceFailsWithoutWaitingForTheDeadline) {
    // The tool exits with status 1 at once, and start must notice the exit well inside the 30 s
    // deadline.
    const auto tool = script("cloudflared", "echo 'ERR failed to reach the edge' >&2\nexit 1");
    PhoneTunnel t(8770, nullptr, at(tool));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.start(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(t.error(), "cloudflared beklenmedik sekilde kapandi");

    // An address printed just before exiting still counts.
    const auto quick = script("quick", "echo 'https://fast-one." + TUNNEL_DOMAIN + "'\nexit 0");
    PhoneTunnel q(8770, nullptr, at(quick));
    EXPECT_EQ(q.start(30s), "https://fast-one." + TUNNEL_DOMAIN);
}

TEST_F(Tunnel, NoAddressInTimeStopsTheTool) {
    const auto tool = script("cloudflared", "echo 'INF starting'\nexec sleep 600");
    PhoneTunnel t(8770, nullptr, at(tool));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.start(1s));
    // start waits the whole deadline before giving up, and then stops the tool it launched.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(t.error(), "adres zaman asimina ugradi");
    EXPECT_TRUE(process_gone(pid_of("cloudflared")));
}

TEST_F(Tunnel, AToolThatIgnoresTerminationIsKilledAfterTheGrace) {
    // trap '' TERM makes the shell ignore termination, so stop must wait out STOP_GRACE and then
    // kill. The 3 s above the grace bounds that second step.
    const auto tool = script("cloudflared", "trap '' TERM\necho 'https://stubborn." + TUNNEL_DOMAIN + "'\n"
                                            "while :; do sleep 1; done");
    PhoneTunnel t(8770, nullptr, at(tool));
    ASSERT_TRUE(t.start(10s));
    const auto t0 = std::chrono::steady_clock::now();
    t.stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, STOP_GRACE);
    EXPECT_LT(took, STOP_GRACE + 3s);
    EXPECT_TRUE(process_gone(pid_of("cloudflared")));
}

TEST_F(Tunnel, StopFromAnotherThreadEndsAWaitingStart) {
    const auto tool = script("cloudflared", "echo 'INF starting'\nexec sleep 600");
    PhoneTunnel t(8770, nullptr, at(tool));
    // Seeded with a value start never returns, so the check below shows that start really ran and
    // returned nothing.
    std::optional<std::string> result = "unset";
    std::thread starter([&] { result = t.start(60s); });
    // The args file appears only once the script runs, so stop is called while start is still
    // waiting.
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path() / "cloudflared.args"); }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    t.stop();
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(result);
    // A stop during start is reported as the tool closing unexpectedly, not as a timeout.
    EXPECT_EQ(t.error(), "cloudflared beklenmedik sekilde kapandi");
    EXPECT_TRUE(process_gone(pid_of("cloudflared")));
}

TEST_F(Tunnel, MissingOrUnstartableTool) {
    // A Finder that finds nothing makes start fail with the not-found message before anything is
    // launched.
    PhoneTunnel none(8770, nullptr, [] { return std::optional<std::string>(); });
    EXPECT_FALSE(none.start(1s));
    EXPECT_EQ(none.error(), "cloudflared bulunamadi");

    const auto broken = dir.path() / "cloudflared";
    // The interpreter line names a path that does not exist, so launching fails, and the error
    // carries the system's text and the tool's path.
    test::write_executable(broken, "#!/nonexistent/interpreter\n");
    PhoneTunnel t(8770, nullptr, at(broken));
    EXPECT_FALSE(t.start(1s));
    EXPECT_EQ(t.error(), "No such file or directory: '" + broken.string() + "'");

    EXPECT_FALSE(find_cloudflared({(dir.path() / "absent" / "cloudflared").string()}));
}

TEST_F(Tunnel, AFileWithoutTheExecuteBitIsMadeExecutableAndUsed) {
    // Mode 0644 leaves the file without the execute bit.
    const auto tool = script("cloudflared", "echo 'https://was-not-executable." + TUNNEL_DOMAIN + "'\nexec sleep 600", 0644);
    // The absent first candidate is skipped. The second is returned after its mode is set to 0755.
    EXPECT_EQ(find_cloudflared({(dir.path() / "absent").string(), tool.string()}), tool.string());
    EXPECT_EQ(mode_of(tool), 0755u);
    PhoneTunnel t(8770, nullptr, at(tool));
    EXPECT_EQ(t.start(10s), "https://was-not-executable." + TUNNEL_DOMAIN);
}

TEST_F(Tunnel, AToolOnlyOnTheSearchPathIsFoundThroughItsVersionProbe) {
    script("cloudflared",
           "if [ \"$1\" = --version ]; then echo 'cloudflared version 2024.1.0'; exit 3; fi\n"
           "echo 'https://from-the-path." + TUNNEL_DOMAIN + "'\nexec sleep 600");
    // Only the temporary folder at the front of PATH holds a cloudflared, so the bare name
    // resolves to this script.
    const EnvVar path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(find_cloudflared({(dir.path() / "absent").string(), BARE_NAME}), BARE_NAME);  // any exit status

    // The Finder searches for real this time, and the port 4321 shows up in the recorded
    // arguments.
    PhoneTunnel t(4321, nullptr, [] { return find_cloudflared({BARE_NAME}); });
    EXPECT_EQ(t.start(10s), "https://from-the-path." + TUNNEL_DOMAIN);
    EXPECT_EQ(read_file(dir.path() / "cloudflared.args"), "tunnel --url http://127.0.0.1:4321 --no-autoupdate\n");
}

TEST_F(Tunnel, ARecordedLeftoverToolIsEndedOnlyWhenItIsATunnelRun) {
    // XDG_CONFIG_HOME is pointed into the temporary folder, so the record of the tool is kept
    // there.
    const EnvVar config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    // A leftover of an earlier run: the tool, its process group of its own, recorded.
    // Not exec'ing: the recorded process keeps the tool's own command line, as the real tool does.
    const auto tool = script("leftover", "while :; do sleep 0.2; done");
    // The child takes a process group of its own and becomes the script with a tunnel command
    // line, so the leftover looks like a tunnel run.
    const pid_t left = ::fork();
    if (left == 0) {
        ::setpgid(0, 0);
        ::execl(tool.c_str(), tool.c_str(), "tunnel", "--url", "http://127.0.0.1:8770", nullptr);
        ::_exit(127);
    }
    // A non-empty pid file shows the script is running before its id is recorded.
    ASSERT_TRUE(test::wait_for([&] { return read_file(dir.path() / "leftover.pid").size() > 0; }, 5s));
    phone_tunnel::record_tool(left);
    phone_tunnel::end_leftover_tool();
    // Reaping the child with waitpid shows that end_leftover_tool ended it.
    EXPECT_TRUE(test::wait_for([&] { return ::waitpid(left, nullptr, WNOHANG) == left; }, 5s)) << "still running";
    ::kill(-left, SIGKILL);
    // After a leftover has been dealt with, its record is removed.
    EXPECT_FALSE(fs::exists(core::app_data_dir() / "tunnel.pid"));

    // A recorded id that now belongs to something else is left alone.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    // This process runs sleep, not a tunnel, so end_leftover_tool must leave it running. waitpid
    // with WNOHANG gives 0 while it lives.
    phone_tunnel::record_tool(other);
    phone_tunnel::end_leftover_tool();
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "an unrelated process was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(Tunnel, AVersionProbeThatHangsIsKilledAndSkipped) {
    // The script sleeps whatever its arguments are, so the --version probe never answers.
    script("cloudflared", "exec sleep 600");
    const EnvVar path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    const auto t0 = std::chrono::steady_clock::now();
    // The probe is given up after PROBE_TIMEOUT, the bare name is not returned, and the probe's
    // process is killed.
    EXPECT_FALSE(find_cloudflared({BARE_NAME}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, PROBE_TIMEOUT);
    EXPECT_TRUE(process_gone(pid_of("cloudflared")));
}

#endif

TEST(TunnelCopy, StableCopyIsMadeOnceAndReplacedWhenTheToolChanges) {
    // The data folder is redirected into a temporary folder, so the copy lands in a known place
    // under it.
    const test::TempDir dir;
    const EnvVar data_home(test::DATA_HOME, (dir.path() / "config").string());
    const auto src = dir.path() / "cloudflared";
    std::ofstream(src) << "version one";
    fs::permissions(src, fs::perms(0700), fs::perm_options::replace);

    // The first call makes the copy under the data folder's bin directory, with mode 0755 and the
    // source's modification time.
    const auto copy = fs::path(_stable_copy(src.string()));
    EXPECT_EQ(copy, dir.path() / "config" / "Murrowick-Quillpath" / "bin" / "cloudflared");
    EXPECT_EQ(read_file(copy), "version one");
#ifndef _WIN32  // mode bits are POSIX's
    EXPECT_EQ(mode_of(copy), 0755u);
#endif
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(src));

    // The copy is rewritten with other bytes of the same length, and it is still reused unchanged.
    std::ofstream(copy) << "VERSION ONE";  // same size: reused as it is
    EXPECT_EQ(_stable_copy(src.string()), copy.string());
    EXPECT_EQ(read_file(copy), "VERSION ONE");

    // A longer source brings a fresh copy at the same path.
    std::ofstream(src) << "version two, longer";
    EXPECT_EQ(_stable_copy(src.string()), copy.string());
    EXPECT_EQ(read_file(copy), "version two, longer");

    // A data folder path that runs through a regular file allows no copy, so the source path
    // itself is returned.
    const EnvVar blocked(test::DATA_HOME, (src / "not-a-folder").string());
    EXPECT_EQ(_stable_copy(src.string()), src.string());  // no copy possible: the tool where it is
}

TEST(TunnelCandidates, SearchOrderEndsWithTheBareName) {
    const auto c = _candidates();
    // Six candidates elsewhere: two bin folders, three fixed system paths and the bare name. On
    // Windows only the two bin folders and the bare name remain, three in all.
    ASSERT_EQ(c.size(), IS_WIN ? 3u : 6u);
    EXPECT_EQ(fs::path(c[0]).filename(), BIN_NAME);
    EXPECT_EQ(fs::path(c[0]).parent_path().filename(), "bin");
    EXPECT_EQ(fs::path(c[1]).filename(), BIN_NAME);
    EXPECT_EQ(fs::path(c[1]).parent_path().filename(), "bin");
    if (!IS_WIN) {
        EXPECT_EQ(c[2], "/opt/homebrew/bin/cloudflared");
        EXPECT_EQ(c[3], "/usr/local/bin/cloudflared");
        EXPECT_EQ(c[4], "/usr/bin/cloudflared");
    }
    EXPECT_EQ(c.back(), "cloudflared");
}

}  // namespace
