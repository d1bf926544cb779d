// Moving a finished file or folder into place without ever replacing what is there.
#pragma once

#include <filesystem>
#include <string>

namespace core {

// Renames `from` to `to` only if nothing exists at `to`; false (and nothing changed) when something does.
// Throws std::system_error for any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` into `folder` under the first free name of unique_path ("name", "name (1)", ...): a
// name that something else takes meanwhile only pushes it to the next. Returns where it went.
std::filesystem::path place_no_replace(const std::filesystem::path& from, const std::filesystem::path& folder,
                                       const std::string& name);

}  // namespace core
