// The phone side of `vantelo receive` on the terminal: the phone page's QR code under its address,
// and the remote link (--remote) with its own QR code.
#pragma once

#include "app/phone.h"
#include "cli/terminal_sink.h"
#include "core/workers.h"

namespace cli {

// Draws the QR code of a `phone_ready` event's address.
void show_phone_qr(TerminalSink& sink, const core::json& phone_ready);

// Opens the remote link on one of `helpers`' threads (it can take up to a minute) and prints it with
// its QR code, or why it could not be opened.
void start_remote_link(app::Phone& phone, core::Workers& helpers, TerminalSink& sink);

}  // namespace cli
