#include "phone_tunnel/lifeline.h"

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/data_dir.h"

namespace phone_tunnel {

namespace {

struct Launcher {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::packaged_task<pid_t()>> jobs;

    Launcher() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<pid_t()> job;
                {
                    std::unique_lock lk(m);
                    cv.wait(lk, [&] { return !jobs.empty(); });
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                job();
            }
        }).detach();
    }
};

std::filesystem::path record_path() { return core::app_data_dir() / "tunnel.pid"; }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

pid_t spawn_on_launcher(const std::function<pid_t()>& spawn) {
    // Never destroyed: the thread must outlive every tool it started.
    static auto* launcher = new Launcher();
    std::packaged_task<pid_t()> job(spawn);
    auto result = job.get_future();
    {
        std::lock_guard lk(launcher->m);
        launcher->jobs.push_back(std::move(job));
    }
    launcher->cv.notify_one();
    return result.get();
}

void child_lifeline(pid_t parent) {
    // The launcher thread may have inherited blocked or ignored signals (the command line blocks its
    // stop signals for sigwait); a tool started with SIGTERM blocked would never see the parent-death
    // signal. Dispositions go back to default before anything is unblocked, so no handler of
    // Vantelo's ever runs in the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL, STOP
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    if (::getppid() != parent) ::_exit(127);  // Vantelo went away before the signal was set
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a SIGTERM already pending is delivered here
}

void record_tool(pid_t pid) {
    try {
        std::ofstream(record_path(), std::ios::trunc) << pid << "\n";
    } catch (...) {
        // Without a record only the parent-death signal guards; never a reason to fail a start.
    }
}

void forget_tool() {
    std::error_code ec;
    std::filesystem::remove(record_path(), ec);
}

void end_leftover_tool() {
    pid_t pid = 0;
    {
        std::ifstream f(record_path());
        if (!(f >> pid) || pid <= 1) return forget_tool();
    }
    if (pid == ::getpid() || !alive(pid)) return forget_tool();
#ifdef __linux__
    // Only a tunnel run of the tool: the id may belong to something else by now.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(std::string("tunnel\0--url", 12)) == std::string::npos) return forget_tool();
#endif
    end_group(pid, 2000);
    forget_tool();
}

void end_group(pid_t pid, int grace_ms) {
    if (pid <= 1) return;
    // The group when it is the tool's own, else the process alone.
    const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
    ::kill(target, SIGTERM);
    for (int waited = 0; waited < grace_ms && alive(pid); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pid)) ::kill(target, SIGKILL);
}

}  // namespace phone_tunnel
