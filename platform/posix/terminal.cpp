/*
 * Asks isatty about the stream's descriptor; no console setup here.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

bool is_terminal(std::FILE* out) { return ::isatty(::fileno(out)) == 1; }

}  // namespace platform
