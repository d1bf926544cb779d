#include "phone_tunnel/tunnel.h"

#include "phone_tunnel/lifeline.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "core/service.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vantelo/settings.h"

namespace phone_tunnel {

namespace {

constexpr const char* NOT_FOUND = "cloudflared bulunamadi";
constexpr const char* ENDED_EARLY = "cloudflared beklenmedik sekilde kapandi";
constexpr const char* TIMED_OUT = "adres zaman asimina ugradi";

// The patterns are never destroyed: the detached reader may still be matching the tool's last lines
// while the process exits and runs its static destructors.
std::string regex_escape(const std::string& s) {
    static const auto* special = new std::regex(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, *special, R"(\$&)");
}

const std::regex& url_re() {
    static const auto* re = new std::regex("https://[a-z0-9-]+\\." + regex_escape(settings::TUNNEL_DOMAIN));
    return *re;
}

std::string rstrip(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// What the reader thread shares with the tunnel; it outlives the tunnel while the reader runs.
struct Output {
    std::shared_ptr<platform::ChildOutput> pipe;
    PhoneTunnel::OnLog on_log;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> url;
    bool ended = false;  // the output has ended
    bool cut = false;    // stop() was called: a start still waiting gives up
};

void read_lines(const std::shared_ptr<Output>& out) {
    std::string line;
    while (out->pipe->read_line(line)) {
        line = rstrip(core::decode_utf8_lossy(line));
        if (out->on_log) {
            try {
                out->on_log(line);
            } catch (...) {
                // A failing listener does not stop the reading.
            }
        }
        if (auto address = match_tunnel_address(line)) {
            std::lock_guard lk(out->m);
            if (!out->url) out->url = std::move(address);
        }
    }
    std::lock_guard lk(out->m);
    out->ended = true;
    out->cv.notify_all();
}

}  // namespace

std::optional<std::string> match_tunnel_address(const std::string& line) {
    std::smatch m;
    if (std::regex_search(line, m, url_re())) return m.str();
    return std::nullopt;
}

struct PhoneTunnel::Impl {
    OnLog on_log;
    Finder find;
    mutable std::mutex m;  // guards the fields below
    std::unique_ptr<platform::ChildProcess> proc;
    std::shared_ptr<Output> output;
    std::optional<std::string> error;
    bool starting = false;   // a start() runs
    bool cancelled = false;  // stop() came during that start, perhaps before the tool was running

    bool tool_running() {
        std::lock_guard lk(m);
        return proc && proc->running();
    }
};

PhoneTunnel::PhoneTunnel(int port, OnLog on_log, Finder find) : port_(port), impl_(std::make_unique<Impl>()) {
    impl_->on_log = std::move(on_log);
    impl_->find = find ? std::move(find) : Finder([] { return find_cloudflared(); });
}

PhoneTunnel::~PhoneTunnel() { stop(); }

std::optional<std::string> PhoneTunnel::url() const {
    std::shared_ptr<Output> out;
    {
        std::lock_guard lk(impl_->m);
        out = impl_->output;
    }
    if (!out) return std::nullopt;
    std::lock_guard lk(out->m);
    return out->url;
}

std::optional<std::string> PhoneTunnel::error() const {
    std::lock_guard lk(impl_->m);
    return impl_->error;
}

std::optional<std::string> PhoneTunnel::start(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lk(impl_->m);
        impl_->starting = true;
        impl_->cancelled = false;
    }
    auto fail = [this](std::string why) -> std::optional<std::string> {
        std::lock_guard lk(impl_->m);
        impl_->error = std::move(why);
        impl_->starting = false;
        return std::nullopt;
    };
    auto succeed = [this](std::optional<std::string> address) {
        std::lock_guard lk(impl_->m);
        impl_->starting = false;
        return address;
    };

    const auto tool = impl_->find();
    if (!tool) return fail(NOT_FOUND);
    const auto exe = *tool == BARE_NAME ? platform::find_on_search_path(*tool) : platform::path_from_utf8(*tool);

    auto out = std::make_shared<Output>();
    out->on_log = impl_->on_log;
    std::unique_ptr<platform::ChildProcess> child;
    end_leftover_tool();
    try {
        const std::vector<std::string> args = {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port_),
                                               "--no-autoupdate"};
        child = std::make_unique<platform::ChildProcess>(exe, args, platform::ChildProcess::Output::capture);
    } catch (const std::system_error& e) {
        // Worded like the system's own message, naming the tool it could not start.
        return fail(e.code().message() + ": '" + *tool + "'");
    }
    out->pipe = child->output();
    record_tool(child->id());
    bool cancelled = false;
    {
        std::lock_guard lk(impl_->m);
        cancelled = impl_->cancelled;
        if (!cancelled) {
            impl_->proc = std::move(child);
            impl_->output = out;
        }
    }
    std::thread([out] { read_lines(out); }).detach();
    if (cancelled) {
        // Stopped while the tool was being started: it ends right away.
        child->kill();
        child->wait();
        return fail(ENDED_EARLY);
    }

    // What the reader has seen, taken under out->m alone (stop() locks impl_->m before out->m, so
    // nothing here holds out->m while taking impl_->m).
    auto seen = [&out] {
        std::lock_guard lk(out->m);
        return std::pair(out->cut, out->url);
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto [cut, url] = seen(); cut) return fail(ENDED_EARLY);
        else if (url) return succeed(url);
        if (std::chrono::steady_clock::now() >= deadline) break;
        const bool running = impl_->tool_running();
        std::unique_lock lk(out->m);
        if (!running) {
            // Lines still in the pipe may hold the address: read them before deciding.
            out->cv.wait_until(lk, deadline, [&] { return out->ended || out->cut; });
            lk.unlock();
            if (auto [cut, url] = seen(); url && !cut) return succeed(url);
            return fail(ENDED_EARLY);
        }
        out->cv.wait_for(lk, POLL_INTERVAL, [&] { return out->url.has_value() || out->cut; });
    }
    stop();
    return fail(TIMED_OUT);
}

void PhoneTunnel::stop() {
    std::unique_ptr<platform::ChildProcess> proc;
    {
        std::lock_guard lk(impl_->m);
        proc = std::move(impl_->proc);
        if (impl_->starting) impl_->cancelled = true;
        if (impl_->output) {
            std::lock_guard out_lk(impl_->output->m);
            impl_->output->cut = true;
            impl_->output->cv.notify_all();
        }
        // The reader may still run briefly; what it finds now belongs to no tunnel.
        impl_->output.reset();
    }
    if (!proc) return;
    if (proc->running()) {
        proc->request_end();
        const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
        while (proc->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (proc->running()) proc->kill();
    }
    proc->wait();
    forget_tool();
}

}  // namespace phone_tunnel
