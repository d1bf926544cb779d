#include "cli/phone_terminal.h"

#include "app/json_args.h"
#include "phone_upload/qr.h"
#include "platform/terminal.h"

namespace cli {

namespace {

// The code is printed line by line (without its final line end) so it stays whole between events.
void print_qr(TerminalSink& sink, const std::string& text) {
    // On a terminal the code gets its own black-on-white colours; redirected output stays plain.
    const std::string qr = phone_upload::make_qr_blocks(text, platform::is_terminal(stdout));
    if (!qr.empty()) sink.say(qr.substr(0, qr.size() - 1));
}

}  // namespace

void show_phone_qr(TerminalSink& sink, const core::json& phone_ready) {
    if (!phone_ready.is_object()) return;
    print_qr(sink, app::as_text(phone_ready.value("url", core::json(""))));
}

void start_remote_link(app::Phone& phone, core::Workers& helpers, TerminalSink& sink) {
    sink.say("Opening the remote link through cloudflared...");
    helpers.spawn([&phone, &sink] {
        const core::json r = phone.tunnel_start();
        if (app::as_bool(r["ok"])) {
            const std::string url = app::as_text(r["url"]);
            sink.say("Remote link: " + url);
            print_qr(sink, url);
        } else {
            sink.say("Remote link unavailable: " + app::as_text(r["error"]));
        }
    });
}

}  // namespace cli
