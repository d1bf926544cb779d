// The data folder's small JSON files: one line, ", " and ": " separators, keys in insertion order,
// every non-ASCII character escaped, shortest round-trip floats. Missing or invalid files read as
// absent; failed writes are ignored. Writes go through a temporary file renamed over the target so a
// reader never sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace core {

// Serialises in the data folder's style (see above). Invalid UTF-8 in strings is replaced, never thrown.
std::string dump_file_style(const json& value);

// Compact ASCII-only serialisation used on the wire and on the event channel.
std::string dump_ascii(const json& value);

std::optional<json> _load_json(const std::filesystem::path& path);

// Writes `data` to a fresh file next to `path` and renames it over `path`, so readers see either the
// old or the new content, even after a crash. `owner_only`: see platform::write_new_file. False
// (leaving `path` untouched) on any failure.
bool replace_file_contents(const std::filesystem::path& path, const std::string& data, bool owner_only);

// `owner_only` creates the file with mode 0600 (and keeps it so when rewriting).
void _save_json(const std::filesystem::path& path, const json& obj, bool owner_only = false);

}  // namespace core
