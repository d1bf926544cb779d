// The command-line front end: `vantelo receive` and `vantelo send`, headless on the same Api.
#pragma once

namespace cli {

// True when argv names a verb (or --help/--version) that the command line handles.
bool handles(int argc, char** argv);

// Runs the verb; returns the process exit code.
int run(int argc, char** argv);

// The usage text, for `vantelo --help` and the shell when no window can be opened.
const char* usage();

}  // namespace cli
