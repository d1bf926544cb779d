// `vantelo receive`: listens until stopped (Ctrl-C, SIGTERM), asking on the terminal before each new offer.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

#include "app/engine.h"
#include "app/json_args.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/phone_terminal.h"
#include "cli/receive_folder.h"
#include "cli/terminal_sink.h"
#include "core/addresses.h"
#include "core/conn.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "platform/paths.h"
#include "platform/stop.h"
#include "core/random.h"
#include "core/text.h"

namespace cli {

namespace {

// Offers wait in a queue and are asked about one at a time, so prompts never interleave on the terminal.
// The asking thread may sit in a terminal read when the command ends, so it owns its state and touches
// the prompts and the sink only under the lock, while the command has not closed it.
class Prompter {
public:
    Prompter(app::Prompts& prompts, TerminalSink& sink, bool yes) : st_(std::make_shared<State>(prompts, sink, yes)) {
        std::thread([st = st_] { loop(*st); }).detach();
    }
    ~Prompter() {
        {
            std::lock_guard lk(st_->m);
            st_->closed = true;
        }
        st_->cv.notify_all();
    }
    void offer(const core::json& p) {
        {
            std::lock_guard lk(st_->m);
            st_->queue.push_back(p);
        }
        st_->cv.notify_all();
    }

private:
    struct State {
        State(app::Prompts& p, TerminalSink& s, bool y) : prompts(p), sink(s), yes(y) {}
        app::Prompts& prompts;
        TerminalSink& sink;
        bool yes;
        std::mutex m;
        std::condition_variable cv;
        std::deque<core::json> queue;
        bool closed = false;
    };

    static void loop(State& st) {
        for (;;) {
            core::json p;
            {
                std::unique_lock lk(st.m);
                st.cv.wait(lk, [&] { return st.closed || !st.queue.empty(); });
                if (st.closed) return;
                p = st.queue.front();
                st.queue.pop_front();
                if (!st.yes) {
                    auto shown = [&](const char* k) { return core::visible_text(app::as_text(p[k])); };
                    std::string q = "Accept " + shown("name") + " (" + shown("size_h") + ", free " + shown("free_h") +
                                    ") from " + shown("peer") + "?";
                    if (!app::as_bool(p["fits"])) q += " WARNING: it does not fit on the disk.";
                    st.sink.say(q + " [y/N]");
                }
            }
            bool ok = st.yes;
            if (!st.yes) {
                std::string answer;
                if (!std::getline(std::cin, answer)) answer.clear();  // no terminal: decline
                ok = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y' || answer[0] == 'e' || answer[0] == 'E');
            }
            std::lock_guard lk(st.m);
            if (st.closed) return;
            st.prompts.answer(p["rid"], ok);
        }
    }

    std::shared_ptr<State> st_;
};

}  // namespace

int receive_command(int argc, char** argv) {
    Args a = parse_args(argc, argv, 2, {"--port", "--pin", "--name"}, {"--yes", "--no-phone", "--json", "--remote", "--hidden", "--require-encryption"});
    if (a.error || a.positional.size() > 1) {
        std::fprintf(stderr, "vantelo receive: %s\n%s", a.error.value_or("too many arguments").c_str(), usage());
        return 2;
    }
    // Ctrl-C, termination and closing the terminal all stop as cleanly, through wait_for_stop below.
    platform::catch_stop_requests();

    TerminalSink sink(a.flags.count("--json") > 0);
    std::atomic<int> code{0};
    {
        app::Engine engine(&sink);
        core::Workers helpers;  // the command's own background steps; ended before the engine goes
        // Stops the engine (waking a helper that waits in it), then waits for the helpers; the
        // engine's own threads end with it.
        struct Ending {
            app::Engine& engine;
            core::Workers& helpers;
            ~Ending() {
                engine.stop();
                helpers.wait_all();
            }
        } ending{engine, helpers};
        // Online as the window is: the presence heartbeat when signed in, and the notices.
        engine.account().start_background();
        const std::string folder =
            a.positional.empty() ? platform::utf8_of(core::home_dir() / "Downloads") : a.positional[0];
        const ReceiveFolder ready = prepare_receive_folder(platform::path_from_utf8(folder));
        if (!ready.error.empty()) {
            std::fprintf(stderr, "vantelo receive: %s\n", ready.error.c_str());
            return 1;
        }
        if (ready.created) sink.say("Created folder " + folder);
        const std::string pin = a.values.count("--pin") ? a.values["--pin"] : core::random_pin();
        const std::optional<std::int64_t> port =
            a.values.count("--port") ? app::as_int(core::json(a.values["--port"])) : core::DEFAULT_PORT;
        const std::string local_ip = core::get_local_ip();

        Prompter prompter(engine.prompts(), sink, a.flags.count("--yes") > 0);
        std::atomic<int> bound_port{0};
        const bool pin_given = a.values.count("--pin") > 0;
        // Too many wrong PINs retired the PIN: a chosen one cannot be replaced behind the user's back,
        // so the command stops; a random one is replaced by a fresh random one and listening goes on.
        auto on_pin_retired = [&](const core::json& payload) {
            if (pin_given) {
                std::fprintf(stderr, "vantelo receive: %s. Start again with another --pin.\n",
                             core::visible_text(app::as_text(payload["msg"])).c_str());
                code = 1;
                platform::request_stop();
                return;
            }
            helpers.spawn([&engine, &sink, &folder, &local_ip, &bound_port] {
                std::string fresh = core::random_pin();
                for (int i = 0; i < 8 && engine.receiver().start(folder, fresh, bound_port.load())["ok"] != true; ++i)
                    fresh = core::random_pin();  // a clash with the retired PIN is refused: draw again
                sink.say("Too many wrong PINs: the old PIN no longer works. New PIN: " + fresh);
                sink.say(core::conn_text(local_ip, std::to_string(bound_port.load()), fresh, std::nullopt));
            });
        };
        sink.set_listener([&](const std::string& event, const core::json& payload) {
            if (event == "incoming") prompter.offer(payload);
            if (event == "pin_retired") on_pin_retired(payload);
            if (event == "phone_ready") show_phone_qr(sink, payload);
            if (event == "listen_error") {
                // The listener cannot go on: end like a stop, but report the failure.
                code = 1;
                platform::request_stop();
            }
        });
        engine.phone().set_enabled(a.flags.count("--no-phone") == 0);
        engine.nearby().set_hidden(a.flags.count("--hidden") > 0);
        engine.security().set_require_encryption_for_run(a.flags.count("--require-encryption") > 0);
        if (a.values.count("--name")) engine.nearby().set_name_for_run(a.values["--name"]);
        const core::json started = engine.receiver().start(folder, pin, port);
        if (!app::as_bool(started["ok"])) {
            std::fprintf(stderr, "vantelo receive: %s\n", app::as_text(started["error"]).c_str());
            sink.set_listener(nullptr);
            return 1;
        }
        bound_port = started["port"].get<int>();
        const std::string shown_port = std::to_string(bound_port.load());
        // The editor's panel learns about arrivals from the bridge; a taken port is only a log line.
        engine.bridge().start();
        sink.say("Receiving into " + folder);
        sink.say("PIN: " + pin);
        sink.say(core::conn_text(local_ip, shown_port, pin, std::nullopt));
        // The public address can take seconds to learn; the local text is useful at once.
        helpers.spawn([&engine, &sink, local_ip, pin, shown_port] {
            const core::json pub = engine.address().public_ip();
            if (pub.is_string() && pub.get<std::string>() != local_ip) {
                sink.say("Public address found: " + pub.get<std::string>());
                sink.say(core::conn_text(local_ip, shown_port, pin, pub.get<std::string>()));
            }
        });

        if (a.flags.count("--remote")) start_remote_link(engine.phone(), helpers, sink);

        platform::wait_for_stop();
        engine.receiver().stop();
        sink.set_listener(nullptr);
        sink.bar().finish_line();
    }  // the engine's shutdown ends open connections (their partial data stays for a resume)
    return code.load();
}

}  // namespace cli
