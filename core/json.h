// The JSON type used everywhere: insertion-ordered objects, so messages and files keep field order.
#pragma once

#include <nlohmann/json.hpp>

namespace core {
using json = nlohmann::ordered_json;
}
