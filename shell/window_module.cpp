// The desktop window as a loadable module: its one entry point, found by name by window_loader.
#include "shell/gui.h"

extern "C" __attribute__((visibility("default"))) int vantelo_run_window(int argc, char** argv) {
    return shell::run_window(argc, argv);
}
