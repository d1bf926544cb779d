// Paths and UTF-8 text. Vantelo's strings are UTF-8; std::filesystem converts narrow strings with the
// ANSI code page on Windows, where a Turkish name would not survive. Every conversion between a
// std::string and a std::filesystem::path goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace platform
