// The desktop window as a loadable module: its one entry point, found by name by window_loader.
#include "platform/module.h"
#include "shell/gui.h"

VANTELO_MODULE_EXPORT int vantelo_run_window(int argc, char** argv) { return shell::run_window(argc, argv); }
