// The desktop window's entry point, kept apart from main.cpp so the command line never starts Qt.
#pragma once

namespace shell {

// True when there is a display the window can open on (an X or Wayland display, or a Qt platform
// named in QT_QPA_PLATFORM). Always true on Windows and macOS.
bool display_available();

// Opens the window and runs until the user closes it; returns the process exit code.
int run_window(int argc, char** argv);

}  // namespace shell
