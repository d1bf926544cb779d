// The `vantelo` executable: a verb runs the command line (no toolkit is started); no verb opens the
// desktop window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/system.h"
#ifdef VANTELO_GUI
#include "shell/window_loader.h"
#endif

namespace {

// `vantelo vantelo://HOST:PORT/PIN` (what a clicked link runs) opens the window, not a verb.
bool is_link(const char* arg) { return std::strncmp(arg, "vantelo:", 8) == 0 || std::strncmp(arg, "VANTELO:", 8) == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !is_link(argv[1])) {
        // The command line works in UTF-8, whatever the system hands over.
        std::vector<std::string> args = platform::utf8_arguments(argc, argv);
        std::vector<char*> utf8_argv;
        for (auto& a : args) utf8_argv.push_back(a.data());
        utf8_argv.push_back(nullptr);
        return cli::run(static_cast<int>(args.size()), utf8_argv.data());
    }
#ifdef VANTELO_GUI
    return shell::load_and_run_window(argc, argv);
#else
    std::fputs(cli::usage(), stdout);
    return 0;
#endif
}
