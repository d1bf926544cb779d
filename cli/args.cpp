/*
 * Walks argv from index `first` and sorts each word into a positional, a valued option or a flag.
 * Parsing stops at the first unknown option or missing value, and the result then holds what was
 * gathered so far with error set.
 */
#include "cli/args.h"

namespace cli {

Args parse_args(int argc, char** argv, int first, const std::set<std::string>& with_value,
                const std::set<std::string>& flags) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string w = argv[i];
        // A bare "--" and any word that does not start with "--", "-h" included, are positional.
        if (w.rfind("--", 0) != 0 || w == "--") {
            a.positional.push_back(w);
            continue;
        }
        std::string name = w, value;
        bool inline_value = false;
        if (auto eq = w.find('='); eq != std::string::npos) {
            name = w.substr(0, eq);
            value = w.substr(eq + 1);
            inline_value = true;
        }
        // A flag written with "=value" is not taken as a flag. It is accepted only if it is also a
        // valued option; otherwise it is reported as unknown.
        if (flags.count(name) && !inline_value) {
            a.flags.insert(name);
        } else if (with_value.count(name)) {
            if (!inline_value) {
                if (i + 1 >= argc) {
                    a.error = name + " needs a value";
                    return a;
                }
                // The next word is taken even if it starts with "--": "--pin --yes" gives the PIN
                // "--yes".
                value = argv[++i];
            }
            a.values[name] = value;
        } else {
            a.error = "unknown option " + name;
            return a;
        }
    }
    return a;
}

}  // namespace cli
