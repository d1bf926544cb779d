// The few options of the two verbs: positional words and "--name value" / "--flag" options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cli {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::optional<std::string> error;  // unknown option or a missing value
};

// `with_value` names options that take a value; `flags` those that do not.
Args parse_args(int argc, char** argv, int first, const std::set<std::string>& with_value,
                const std::set<std::string>& flags);

}  // namespace cli
