// Finding a usable cloudflared: shipped with the application, in a fixed install folder, or on the
// executable search path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace phone_tunnel {

#ifdef _WIN32
inline constexpr bool IS_WIN = true;
inline constexpr const char* BIN_NAME = "cloudflared.exe";
#else
inline constexpr bool IS_WIN = false;
inline constexpr const char* BIN_NAME = "cloudflared";
#endif
inline constexpr const char* BARE_NAME = "cloudflared";
inline constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);

// In order: `bin` of the application folder, `bin` of the folder holding this program, then (not on
// Windows) /opt/homebrew/bin, /usr/local/bin and /usr/bin, and last the bare name for the search path.
std::vector<std::string> _candidates();

// The first usable candidate: a path that exists (a file the user may not execute is given mode 0755
// first), or the bare name when running it with "--version" ends within PROBE_TIMEOUT. A tool inside
// the folder of an installed application is used through its stable copy. Absent when none serves.
std::optional<std::string> find_cloudflared();
std::optional<std::string> find_cloudflared(const std::vector<std::string>& candidates);

// A lasting copy of `src` in `bin` of the data folder, reused while its size matches the source's;
// `src` itself when the copy cannot be made.
std::string _stable_copy(const std::string& src);

}  // namespace phone_tunnel
