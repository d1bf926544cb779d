// The `vantelo` executable: a verb runs the command line (no toolkit is started); no verb opens the
// desktop window.
#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
    if (argc > 1) return cli::run(argc, argv);
    std::fputs(cli::usage(), stdout);
    return 0;
}
