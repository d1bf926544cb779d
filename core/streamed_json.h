// Large peer messages read and written without a JSON document for each of their many items. The
// offer of a folder of a hundred thousand files is a few megabytes of text; as a document it would
// take ten times that, and nlohmann's callback parse, asked to drop each item once it is used,
// searches the whole list again at every item.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/bounded_json.h"
#include "core/json.h"

namespace core {

// The member of the top-level object whose items are handed over one at a time: a list (`object`
// false; each item comes with an empty key) or an object (each member with its key).
struct StreamedMember {
    std::string_view key;
    bool object = false;
};

// Reads `text` within the limits and returns its top-level members. The items of `streamed` go to
// `on_item` in order, each as a plain value or as a container holding only its plain members
// (anything deeper stands as an empty container of its kind), and `streamed` itself stands as an
// empty container in the result. A member of that name of another kind stands as it would in
// `scan_top_level`; the member given twice is a malformed message. Non-objects give an empty object.
json read_streamed(std::string_view text, const JsonLimits& limits, StreamedMember streamed,
                   const std::function<void(std::string& key, json& item)>& on_item);

// Appends `s` as JSON text, escaped as the wire's writer escapes it (ASCII only).
void append_json_string(std::string& out, std::string_view s);

}  // namespace core
