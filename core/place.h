// Moving a finished file or folder into place without ever replacing what is there.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace core {

using platform::rename_no_replace;

// Moves `from` into `folder` under the first free name of unique_path ("name", "name (1)", ...): a
// name that something else takes meanwhile only pushes it to the next. Returns where it went.
std::filesystem::path place_no_replace(const std::filesystem::path& from, const std::filesystem::path& folder,
                                       const std::string& name);

}  // namespace core
