#include "cli/terminal_sink.h"

#include "app/json_args.h"
#include "core/json_file.h"
#include "core/text.h"

namespace cli {

TerminalSink::TerminalSink(bool json_lines, std::FILE* out) : json_lines_(json_lines), out_(out), bar_(out) {}

void TerminalSink::set_listener(std::function<void(const std::string&, const core::json&)> fn) {
    std::lock_guard lk(m_);
    listener_ = std::move(fn);
}

void TerminalSink::say(const std::string& line) {
    std::lock_guard lk(m_);
    std::FILE* f = json_lines_ ? stderr : out_;
    if (!json_lines_) bar_.finish_line();
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
}

void TerminalSink::emit(const std::string& event, const core::json& payload) noexcept {
    try {
        std::function<void(const std::string&, const core::json&)> listener;
        {
            std::lock_guard lk(m_);
            if (json_lines_) {
                const std::string line = core::dump_ascii(core::json{{"event", event}, {"payload", payload}});
                std::fprintf(out_, "%s\n", line.c_str());
                std::fflush(out_);
            } else {
                print_human(event, payload);
            }
            listener = listener_;
        }
        if (listener) listener(event, payload);
    } catch (...) {
        // A closed terminal or an odd payload must never break the transfer that emitted the event.
    }
}

void TerminalSink::progress(const std::string& event, const app::Progress& p) noexcept {
    if (json_lines_) return app::EventSink::progress(event, p);
    try {
        std::lock_guard lk(m_);
        bar_.update(p.name, p.done, p.size, p.speed, p.eta);  // made visible when drawn
    } catch (...) {
        // As in emit: drawing never breaks the transfer.
    }
}

void TerminalSink::print_human(const std::string& event, const core::json& p) {
    // Every text of an event may come from a peer, a phone or a service: printed with its control
    // characters made visible, so it cannot move the cursor, clear the screen or fake a prompt.
    auto text = [&](const char* k) {
        return p.is_object() ? core::visible_text(app::as_text(p.value(k, core::json("")))) : std::string();
    };
    auto line = [&](const std::string& s) {
        bar_.finish_line();
        std::fprintf(out_, "%s\n", s.c_str());
        std::fflush(out_);
    };
    if (event == "recv_progress" || event == "send_progress") {
        const core::json eta = p.value("eta", core::json(nullptr));
        bar_.update(text("name"), p.value("done", std::int64_t(0)), p.value("size", std::int64_t(0)),
                    p.value("speed", 0.0), eta.is_number() ? eta.get<double>() : -1.0);
    } else if (event == "log") {
        line(text("msg"));
    } else if (event == "send_status") {
        const std::string state = text("state");
        // The command answers the question about a plain receiver itself (--allow-plain).
        if (state != "error" && state != "rejected" && state != "plain_peer") line(text("msg"));
    } else if (event == "phone_ready") {
        line("Phone page: " + text("url"));
    } else if (event == "phone_done") {
        line("Phone upload: " + text("name") + " -> " + text("path"));
    } else if (event == "phone_error") {
        line("Phone upload failed: " + text("name") + " · " + text("error"));
    } else if (event == "incoming_closed") {
        line("Offer withdrawn: the sender of " + text("name") + " left before an answer.");
    } else if (event == "listen_error") {
        line("Listening stopped: " + text("error"));
    } else if (event == "phone_progress") {
        bar_.update(text("name"), p.value("done", std::int64_t(0)), p.value("size", std::int64_t(0)), 0.0, -1.0);
    }
}

}  // namespace cli
