// `vantelo receive`: listens until stopped (Ctrl-C, SIGTERM), asking on the terminal before each new offer.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

#include "app/api.h"
#include "app/json_args.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/phone_terminal.h"
#include "cli/receive_folder.h"
#include "cli/terminal_sink.h"
#include "platform/stop.h"
#include "core/random.h"
#include "core/text.h"

namespace cli {

namespace {

// Offers wait in a queue and are asked about one at a time, so prompts never interleave on the terminal.
// The asking thread may sit in a terminal read when the command ends, so it owns its state and touches
// Api and the sink only under the lock, while the command has not closed it.
class Prompter {
public:
    Prompter(app::Api& api, TerminalSink& sink, bool yes) : st_(std::make_shared<State>(api, sink, yes)) {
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
        State(app::Api& a, TerminalSink& s, bool y) : api(a), sink(s), yes(y) {}
        app::Api& api;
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
            st.api.answer_incoming(p["rid"], ok);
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
        app::Api api(&sink);
        const core::json boot = api.get_boot();
        const std::string folder = a.positional.empty() ? app::as_text(boot["default_folder"]) : a.positional[0];
        const ReceiveFolder ready = prepare_receive_folder(folder);
        if (!ready.error.empty()) {
            std::fprintf(stderr, "vantelo receive: %s\n", ready.error.c_str());
            return 1;
        }
        if (ready.created) sink.say("Created folder " + folder);
        const std::string pin = a.values.count("--pin") ? a.values["--pin"] : app::as_text(boot["pin"]);
        const core::json port = a.values.count("--port") ? core::json(a.values["--port"]) : boot["default_port"];

        Prompter prompter(api, sink, a.flags.count("--yes") > 0);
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
            api.workers().spawn([&api, &sink, &boot, &folder, &bound_port] {
                std::string fresh = core::random_pin();
                for (int i = 0; i < 8 && api.start_listening(folder, fresh, bound_port.load())["ok"] != true; ++i)
                    fresh = core::random_pin();  // a clash with the retired PIN is refused: draw again
                sink.say("Too many wrong PINs: the old PIN no longer works. New PIN: " + fresh);
                sink.say(api.conn_text(boot["local_ip"], bound_port.load(), fresh));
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
        api.set_phone_enabled(a.flags.count("--no-phone") == 0);
        api.set_nearby_hidden(a.flags.count("--hidden") > 0);
        api.set_require_encryption_for_run(a.flags.count("--require-encryption") > 0);
        if (a.values.count("--name")) api.set_nearby_name_for_run(a.values["--name"]);
        const core::json started = api.start_listening(folder, pin, port);
        if (!app::as_bool(started["ok"])) {
            std::fprintf(stderr, "vantelo receive: %s\n", app::as_text(started["error"]).c_str());
            sink.set_listener(nullptr);
            return 1;
        }
        bound_port = app::as_int(started["port"]).value_or(0);
        // The editor's panel learns about arrivals from the bridge; a taken port is only a log line.
        api._bridge_start();
        const std::string local_ip = app::as_text(boot["local_ip"]);
        sink.say("Receiving into " + folder);
        sink.say("PIN: " + pin);
        sink.say(api.conn_text(local_ip, started["port"], pin));
        // The public address can take seconds to learn; the local text is useful at once.
        api.workers().spawn([&api, &sink, local_ip, pin, p = started["port"]] {
            const core::json pub = api.get_public_ip();
            if (pub.is_string() && pub.get<std::string>() != local_ip) {
                sink.say("Public address found: " + pub.get<std::string>());
                sink.say(api.conn_text(local_ip, p, pin, pub));
            }
        });

        if (a.flags.count("--remote")) start_remote_link(api, sink);

        platform::wait_for_stop();
        api.stop_listening();
        sink.set_listener(nullptr);
        sink.bar().finish_line();
    }  // Api's destructor ends open connections (their partial data stays for a resume)
    return code.load();
}

}  // namespace cli
