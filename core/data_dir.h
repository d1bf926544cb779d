// The per-user data folder and the small records kept in it (sign-in record, device id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace core {

// The data folder "Murrowick-Quillpath" under the platform's base folder (Linux and other systems:
// $XDG_CONFIG_HOME or ~/.config). Created with its parents at every call; returned even when that fails.
std::filesystem::path app_data_dir();

// The user's home folder (HOME, falling back to the password database).
std::filesystem::path home_dir();

// `rel` joined to the folder of the application's shipped files: the running executable's folder
// when it holds "assets" or "webapp" (packaged copies), else share/vantelo beside its bin folder when
// that holds "assets" (installed copies), else the source tree the build came from (development builds run from their build folder).
std::filesystem::path resource_path(const std::string& rel);

std::optional<json> load_auth();
void save_auth(const json& a);  // mode 0600
void clear_auth();

// The installation's version-4 UUID from device.json, made (under one lock) when missing or empty.
std::string get_device_id();

}  // namespace core
