// Application constants and the settings derived from the build-time site address.
#pragma once

#include <cstddef>
#include <string>

#include "vantelo/settings.h"

namespace core {

inline constexpr const char* APP_NAME = "Murrowick Quillpath";
inline constexpr const char* APP_VERSION = "1.2.0";
inline constexpr int DEFAULT_PORT = 51888;
inline constexpr std::size_t CHUNK = 65536;

inline const std::string SITE = settings::SITE;
inline const std::string API_BASE = SITE + "/api";
inline const std::string LOGIN_URL = SITE + "/pages/login.html";
inline const std::string REGISTER_URL = SITE + "/pages/register.html";
inline const std::string FORGOT_URL = SITE + "/pages/forgot-password.html";

}  // namespace core
