// The terminal the command line prints to.
#pragma once

#include <cstdio>

namespace platform {

// True when `out` is a terminal. On Windows a console is also made ready for what the command line
// prints to it: UTF-8 text and the escape sequences of the progress bar and the QR code's colours.
bool is_terminal(std::FILE* out);

}  // namespace platform
