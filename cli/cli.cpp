/*
 * Routes the command line. handles tells the caller whether argv[1] belongs to the command line,
 * and run dispatches that word to its verb or prints the version or usage. Help and version exit
 * with 0, and an unknown word prints an error followed by the usage and exits with 2. The three
 * verbs return their own exit codes.
 */
#include "cli/cli.h"

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "core/constants.h"

namespace cli {

const char* usage() {
    return "Usage:\n"
           "  vantelo                      open the desktop window\n"
           "  vantelo receive [FOLDER] [--port N] [--pin PIN] [--yes] [--no-phone] [--remote] [--hidden] [--name NAME]\n"
           "                  [--require-encryption] [--json]\n"
           "  vantelo send PATH TARGET [--port N] [--pin PIN] [--allow-plain] [--json]\n"
           "  vantelo nearby [--wait SECONDS] [--json]\n"
           "  vantelo --version | --help\n"
           "TARGET is HOST, HOST:PORT, a nearby receiver's name, or the receiver's connection text or vantelo:// link.\n"
           "Transfers are encrypted, and both ends prove they know the PIN without sending it. An older receiver\n"
           "that cannot encrypt is not sent to unless --allow-plain is given (never when its link ends in ?e=1,\n"
           "it announced encryption, or it encrypted before). Older senders are accepted and shown as unencrypted;\n"
           "--require-encryption refuses them. After 10 wrong PINs the PIN stops working: a random PIN is replaced\n"
           "by a new one, a PIN given with --pin ends the command.\n";
}

bool handles(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string verb = argv[1];
    // Any other first word, or none at all, gives false, which leaves argv for the caller to
    // handle.
    return verb == "receive" || verb == "send" || verb == "nearby" || verb == "--help" || verb == "-h" || verb == "--version";
}

int run(int argc, char** argv) {
    // With no verb the empty string falls through to the unknown-command message, and the exit
    // code is 2.
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "receive") return receive_command(argc, argv);
    if (verb == "send") return send_command(argc, argv);
    if (verb == "nearby") return nearby_command(argc, argv);
    if (verb == "--version") {
        std::printf("vantelo %s\n", core::APP_VERSION);
        return 0;
    }
    if (verb == "--help" || verb == "-h") {
        std::fputs(usage(), stdout);
        return 0;
    }
    // The usage follows the error on stderr, so stdout stays empty.
    std::fprintf(stderr, "vantelo: unknown command '%s'\n%s", verb.c_str(), usage());
    return 2;
}

}  // namespace cli
