/*
 * Converts between UTF-8 text and filesystem paths, in both directions, through the win32 widen
 * and narrow helpers.
 */
#include "platform/paths.h"

#include "platform/win32/win32.h"

namespace platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(win32::widen(utf8)); }

std::string utf8_of(const std::filesystem::path& path) { return win32::narrow(path.native()); }

}  // namespace platform
