// The `vantelo` executable: a verb runs the command line (no toolkit is started); no verb opens the
// desktop window.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#ifdef VANTELO_GUI
#include "shell/window_loader.h"
#endif

namespace {

// `vantelo vantelo://HOST:PORT/PIN` (what a clicked link runs) opens the window, not a verb.
bool is_link(const char* arg) { return std::strncmp(arg, "vantelo:", 8) == 0 || std::strncmp(arg, "VANTELO:", 8) == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !is_link(argv[1])) return cli::run(argc, argv);
#ifdef VANTELO_GUI
    return shell::load_and_run_window(argc, argv);
#else
    std::fputs(cli::usage(), stdout);
    return 0;
#endif
}
