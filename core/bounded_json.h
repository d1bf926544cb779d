// JSON from the network, read within stated limits: nesting depth, members of one object and
// elements of one array. nlohmann's parser itself does not recurse, but copying, dumping, comparing
// and destroying a value do, and an insertion-ordered object finds each new key by a linear search;
// so a value that passed these limits is cheap to hold and to handle.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "core/json.h"

namespace core {

struct JsonLimits {
    std::size_t max_depth = 32;
    std::size_t max_members = 64;        // of one object
    std::size_t max_elements = 100'000;  // of one array
};

// A message that is valid JSON but over the limits.
struct JsonTooComplex : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Strict parses (invalid JSON throws nlohmann's parse_error) that throw JsonTooComplex as soon as a
// limit is passed, before the rest is read.
json parse_bounded(std::string_view text, const JsonLimits& limits);

// Reads the text once within the limits without building it, and returns the members named in
// `keys` of the top-level object; a member holding an object or array stands as an empty one of its
// kind. Non-objects give an empty object. Memory stays O(depth) whatever the text holds,
// so a message can be tested (its type, its PIN) before anything is built from it.
json scan_top_level(std::string_view text, const JsonLimits& limits, std::initializer_list<std::string_view> keys);

// As scan_top_level, but reads only as far as it must: once every member named in `keys` has come,
// the rest of the text is neither read nor checked, and a member given again later is not seen. So
// testing a long offer's PIN costs only the bytes before it; the full read comes after the test.
json scan_leading(std::string_view text, const JsonLimits& limits, std::initializer_list<std::string_view> keys);

}  // namespace core
