#include "platform/process.h"

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>

#include "platform/system.h"

namespace platform {

namespace bp = boost::process;

namespace {

// The thread that starts every child: Linux ties the parent-death signal to the thread that forked,
// so a short-lived thread would not do. Never destroyed, as it must outlive every child it started.
struct Launcher {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> jobs;

    Launcher() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<void()> job;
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

// Runs `spawn` on the launcher thread; its exceptions travel back.
void on_launcher(const std::function<void()>& spawn) {
    static auto* launcher = new Launcher();
    std::packaged_task<void()> job(spawn);
    auto result = job.get_future();
    {
        std::lock_guard lk(launcher->m);
        launcher->jobs.push_back(std::move(job));
    }
    launcher->cv.notify_one();
    result.get();
}

// In the child, between fork and exec: default dispositions and an empty signal mask, own process
// group, and SIGTERM when the launcher thread (and so Vantelo) goes away; exits at once if Vantelo is
// already gone.
void child_lifeline(pid_t parent) {
    // The launcher thread may have inherited blocked or ignored signals (the command line blocks its
    // stop signals for sigwait); a child started with SIGTERM blocked would never see the parent-death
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

}  // namespace

struct ChildOutput::Impl {
    bp::ipstream pipe;
};

ChildOutput::ChildOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildOutput::~ChildOutput() = default;

bool ChildOutput::read_line(std::string& line) { return static_cast<bool>(std::getline(impl_->pipe, line)); }

struct ChildProcess::Impl {
    std::unique_ptr<bp::child> child;
    std::shared_ptr<ChildOutput> output;
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, Output output)
    : impl_(std::make_unique<Impl>()) {
    const pid_t parent = ::getpid();
    const boost::filesystem::path exe(program.string());
    auto lifeline = bp::extend::on_exec_setup = [parent](auto&) { child_lifeline(parent); };
    if (output == Output::capture) {
        auto pipe = std::make_unique<ChildOutput::Impl>();
        on_launcher([&] {
            impl_->child = std::make_unique<bp::child>(exe, bp::args(args), (bp::std_out & bp::std_err) > pipe->pipe,
                                                       bp::std_in < bp::null, lifeline);
        });
        impl_->output = std::make_shared<ChildOutput>(std::move(pipe));
    } else {
        on_launcher([&] {
            impl_->child = std::make_unique<bp::child>(exe, bp::args(args), bp::std_out > bp::null,
                                                       bp::std_err > bp::null, bp::std_in < bp::null, lifeline);
        });
    }
}

ChildProcess::~ChildProcess() {
    std::error_code ec;
    if (impl_->child->running(ec)) kill();
    impl_->child->wait(ec);
}

int ChildProcess::id() const { return static_cast<int>(impl_->child->id()); }

std::shared_ptr<ChildOutput> ChildProcess::output() const { return impl_->output; }

bool ChildProcess::running() {
    std::error_code ec;
    return impl_->child->running(ec);
}

void ChildProcess::request_end() {
    // The whole group: whatever the child started ends with it.
    ::kill(-static_cast<pid_t>(id()), SIGTERM);
    ::kill(static_cast<pid_t>(id()), SIGTERM);
}

void ChildProcess::kill() {
    ::kill(-static_cast<pid_t>(id()), SIGKILL);
    std::error_code ec;
    if (impl_->child->running(ec)) impl_->child->terminate(ec);
}

void ChildProcess::wait() {
    std::error_code ec;
    impl_->child->wait(ec);
}

std::filesystem::path find_on_search_path(const std::string& name) { return bp::search_path(name).string(); }

bool process_started_with(int pid, const std::vector<std::string>& args) {
    if (!process_alive(pid)) return false;
#ifdef __linux__
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::string row;
    for (const auto& a : args) row += (row.empty() ? "" : std::string(1, '\0')) + a;
    return all.find(row) != std::string::npos;
#else
    (void)args;
    return true;
#endif
}

void end_process_group(int pid, int grace_ms) {
    if (pid <= 1) return;
    // The group when it is the process's own, else the process alone.
    const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
    ::kill(target, SIGTERM);
    for (int waited = 0; waited < grace_ms && process_alive(pid); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (process_alive(pid)) ::kill(target, SIGKILL);
}

std::filesystem::path executable_dir() {
    std::error_code ec;
#ifdef __APPLE__
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    return std::filesystem::weakly_canonical(buf, ec).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

void make_executable(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && ::access(path.c_str(), X_OK) != 0)
        std::filesystem::permissions(path, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
}

}  // namespace platform
