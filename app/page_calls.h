// The page's operation table: every operation the page may call on Api, by name, with its
// arguments as a JSON array. The desktop bridge is a thin layer over this, so the whole page
// contract can be exercised without a window.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace app {

class Api;

// Names of the page-callable operations, in table order.
const std::vector<std::string>& page_operations();

// Runs operation `name` with `args` (a JSON array; missing arguments are null). An operation that
// returns nothing gives null. Throws std::invalid_argument for a name that is not in the table;
// failures that the operation itself lets through (dialogs, the browser) propagate.
core::json call_page(Api& api, const std::string& name, const core::json& args);

}  // namespace app
