// Opens the desktop window from its module (libvantelo_window.so on Linux), loaded only now, so the command
// line never maps Qt at all.
#pragma once

namespace shell {

// Runs the window and returns the process exit code; says in one line what is missing and returns 2
// when the module cannot be found or loaded.
int load_and_run_window(int argc, char** argv);

}  // namespace shell
