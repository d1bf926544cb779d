#include "platform/paths.h"

// A path's bytes are its name here: no conversion at all, so a name in another encoding is kept too.

namespace platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

}  // namespace platform
