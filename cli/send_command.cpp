// `vantelo send PATH TARGET`: exits 0 only after the receiver's closing message.
#include <mutex>

#include "app/engine.h"
#include "app/json_args.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/nearby_lookup.h"
#include "cli/target.h"
#include "cli/terminal_sink.h"
#include "core/conn.h"
#include "core/text.h"

namespace cli {

int send_command(int argc, char** argv) {
    Args a = parse_args(argc, argv, 2, {"--port", "--pin"}, {"--json", "--allow-plain"});
    if (a.error || a.positional.size() != 2) {
        std::fprintf(stderr, "vantelo send: %s\n%s", a.error.value_or("needs PATH and TARGET").c_str(), usage());
        return 2;
    }
    // Gives the option's value, or nullopt when it was not given.
    auto opt = [&](const char* k) {
        return a.values.count(k) ? std::optional<std::string>(a.values[k]) : std::nullopt;
    };
    std::string target_text = a.positional[1];
    const std::string shown_target = core::visible_text(target_text);
    // A name may be a nearby receiver's: its address and port then. Only a name spelled like a host
    // name is then looked up as one, and the user is told so before anything is sent there.
    std::optional<std::string> port = opt("--port");
    bool as_host_name = false;
    bool announced_secure = false;
    std::string announced_device;
    // Only text that is not an IPv4 address, HOST:PORT or connection text is looked up among
    // nearby receivers.
    if (may_be_nearby_name(target_text)) {
        // With a name, listening ends shortly after the first match, so a lone receiver is found
        // well inside the 2 seconds.
        const core::json found = listen_for_nearby(std::chrono::seconds(2), target_text);
        // Two receivers of the same name are not guessed between: each is listed and the command
        // exits with 2.
        if (found.size() > 1) {
            std::fprintf(stderr, "vantelo send: several nearby receivers are called %s:\n", shown_target.c_str());
            for (const auto& rcv : found)
                std::fprintf(stderr, "  %s:%d\n", rcv["address"].get<std::string>().c_str(), rcv["port"].get<int>());
            std::fprintf(stderr, "Give the address instead: vantelo send PATH ADDRESS:PORT --pin PIN\n");
            return 2;
        }
        // A single match supplies its address, its announced encryption and device, and its port
        // only when --port was not given.
        if (found.size() == 1) {
            target_text = found[0]["address"].get<std::string>();
            announced_secure = found[0].value("sec", false);
            announced_device = found[0].value("device", "");
            if (!port) port = std::to_string(found[0]["port"].get<int>());
        } else if (can_be_host_name(target_text)) {
            as_host_name = true;
        } else if (!core::parse_conn_info(target_text).contains("ip")) {
            std::fprintf(stderr,
                         "vantelo send: No nearby receiver is called %s, and it cannot be a host name (those have "
                         "only the letters A-Z, digits, dots and hyphens). Check that the receiver is listening and "
                         "visible to nearby devices (vantelo nearby lists those heard), or give its address.\n",
                         shown_target.c_str());
            return 1;
        }
    }
    const TargetResult r = resolve_target(target_text, port, opt("--pin"));
    if (!r.target) {
        std::fprintf(stderr, "vantelo send: %s\n", r.error.c_str());
        return 2;
    }
    if (as_host_name)
        std::fprintf(stderr, "No nearby receiver is called %s; trying %s as a host name\n", r.target->host.c_str(),
                     r.target->host.c_str());

    TerminalSink sink(a.flags.count("--json") > 0);
    std::mutex m;
    std::string final_state, final_msg, cipher;
    const bool allow_plain = a.flags.count("--allow-plain") > 0;
    // The listener uses this pointer to answer plain_peer; it is set right after the engine is
    // built, before any send starts.
    app::Engine* sending = nullptr;  // set while the engine below lives
    // The listener runs on the engine's threads, so the strings it fills are written under m.
    sink.set_listener([&](const std::string& event, const core::json& p) {
        if (event != "send_status") return;
        const std::string state = app::as_text(p["state"]);
        if (state == "secure") {
            std::lock_guard lk(m);
            cipher = app::as_text(p.value("cipher", core::json("")));
        }
        // Without --allow-plain the explanation is stored first, so the cancelled status that
        // follows keeps it instead of its own message.
        if (state == "plain_peer") {
            if (!allow_plain) {
                std::lock_guard lk(m);
                final_msg = "The receiver does not support encryption (an older version?), or someone may be "
                            "interfering. Nothing was sent. To send unencrypted anyway: --allow-plain";
            }
            sending->security().answer_plain(p["id"], allow_plain);
        }
        if (state == "done" || state == "error" || state == "rejected" || state == "cancelled") {
            std::lock_guard lk(m);
            final_state = state;
            // Done, error and rejected always take their own message; cancelled takes its message
            // only when none was stored before.
            if (state != "cancelled" || final_msg.empty()) final_msg = app::as_text(p["msg"]);
        }
    });
    {
        app::Engine engine(&sink);
        sending = &engine;
        // A port that is not an integer leaves port empty, and then no encryption rule or device
        // is recorded.
        const auto port = app::as_int(core::json(r.target->port));
        // Where a link or an announcement says the receiver encrypts, it is never sent to in plain.
        // So is a device that encrypted before, wherever it now listens.
        if (port) {
            if (r.target->must_encrypt || announced_secure)
                engine.security().require_encryption_to(r.target->host, static_cast<int>(*port));
            engine.security().target_device(r.target->host, static_cast<int>(*port), announced_device);
        }
        const core::json started = engine.sender().send(a.positional[0], r.target->host, port, r.target->pin);
        if (!app::as_bool(started["ok"])) {
            std::fprintf(stderr, "vantelo send: %s\n", app::as_text(started["error"]).c_str());
            return 1;
        }
        // Its own send only: it ends once the closing message is in and the history entry written.
        engine.sender().wait(started["id"].get<std::int64_t>());
    }
    sink.bar().finish_line();
    // Exit 0 only for done; the cipher line appears only when a secure status arrived.
    if (final_state == "done") {
        if (!cipher.empty()) std::fprintf(stderr, "Secure connection: PIN verified (TLS 1.3, %s)\n", cipher.c_str());
        return 0;
    }
    // A rejected send is prefixed with "refused: "; other failures show the last stored message.
    std::fprintf(stderr, "vantelo send: %s%s\n", final_state == "rejected" ? "refused: " : "",
                 core::visible_text(final_msg).c_str());
    return 1;
}

}  // namespace cli
