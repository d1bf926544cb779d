// The command line's EventSink: one JSON line per event (--json), or readable lines and a progress
// bar. Incoming offers are handed to a callback, which answers them.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>

#include "app/event_sink.h"
#include "cli/progress_bar.h"

namespace cli {

class TerminalSink : public app::EventSink {
public:
    TerminalSink(bool json_lines, std::FILE* out = stdout);

    void emit(const std::string& event, const core::json& payload) noexcept override;
    // Without --json only the bar is drawn (and no command listens to progress): no payload needed.
    void progress(const std::string& event, const app::Progress& p) noexcept override;

    // Extra listener for every event (the send command waits on send_status, receive answers offers).
    void set_listener(std::function<void(const std::string&, const core::json&)> fn);

    // Prints a line of the command's own (not an event); in --json mode it goes to standard error.
    void say(const std::string& line);

    ProgressBar& bar() { return bar_; }

private:
    void print_human(const std::string& event, const core::json& payload);

    bool json_lines_;
    std::FILE* out_;
    std::mutex m_;
    ProgressBar bar_;
    std::function<void(const std::string&, const core::json&)> listener_;
};

}  // namespace cli
