// `vantelo nearby [--wait SECONDS] [--json]`: the receivers on the local network, one a line.
#include <cstdio>

#include "cli/args.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/nearby_lookup.h"
#include "core/json_file.h"
#include "core/text.h"

namespace cli {

int nearby_command(int argc, char** argv) {
    // Options are read from argv[2] on, after the program name and the verb.
    Args a = parse_args(argc, argv, 2, {"--wait"}, {"--json"});
    double wait = 2.0;
    if (!a.error && a.values.count("--wait")) {
        try {
            std::size_t used = 0;
            // The whole text must be a number: "2s" fails because used stops short. The negated
            // range test also rejects NaN, and stod throws on text with no digits or on overflow.
            wait = std::stod(a.values["--wait"], &used);
            if (used != a.values["--wait"].size() || !(wait >= 0 && wait <= 600)) a.error = "--wait takes 0 to 600 seconds";
        } catch (const std::exception&) {
            a.error = "--wait takes 0 to 600 seconds";
        }
    }
    // Any positional word is an error, and so is a bad option; either prints the usage and exits
    // with 2.
    if (a.error || !a.positional.empty()) {
        std::fprintf(stderr, "vantelo nearby: %s\n%s", a.error.value_or("takes no arguments").c_str(), usage());
        return 2;
    }
    // Seconds become milliseconds with truncation, so 1.2345 waits 1234 ms.
    const core::json found = listen_for_nearby(std::chrono::milliseconds(static_cast<long long>(wait * 1000)));
    for (const auto& r : found) {
        if (a.flags.count("--json")) {
            // Each receiver is printed as one ASCII-escaped JSON line, so the output is one object
            // per line, not an array.
            std::printf("%s\n", core::dump_ascii(r).c_str());
        } else {
            // Invisible and direction-changing characters, kept in the JSON, are shown as escapes here.
            std::printf("%s  %s:%d  (Vantelo %s)%s\n", core::visible_text(r["name"].get<std::string>()).c_str(),
                        r["address"].get<std::string>().c_str(), r["port"].get<int>(),
                        core::visible_text(r["version"].get<std::string>()).c_str(),
                        r["self"].get<bool>() ? "  · this device" : "");
        }
    }
    // In JSON mode an empty result prints nothing at all. Either way the exit code is 0.
    if (found.empty() && !a.flags.count("--json"))
        std::fprintf(stderr, "No receivers heard. Check that the receiver is on the same network, listening, and visible to nearby devices.\n");
    // Output is flushed before returning so that piped JSON is written out even if the process
    // ends abruptly.
    std::fflush(stdout);
    return 0;
}

}  // namespace cli
