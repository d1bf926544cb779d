// The `vantelo` executable: a verb runs the command line (no toolkit is started); no verb opens the
// desktop window.
#include <cstdio>

#include "cli/cli.h"
#ifdef VANTELO_GUI
#include "shell/window_loader.h"
#endif

int main(int argc, char** argv) {
    if (argc > 1) return cli::run(argc, argv);
#ifdef VANTELO_GUI
    return shell::load_and_run_window(argc, argv);
#else
    std::fputs(cli::usage(), stdout);
    return 0;
#endif
}
