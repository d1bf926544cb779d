# The Windows build's settings and libraries (cross-built with cmake/mingw-w64.cmake). Boost is used
# header-only; Boost.URL is compiled here from its own sources, and no compiled Boost library is
# needed (child processes and file access go through platform/).
if(NOT VANTELO_WINDOWS_DEPS OR NOT EXISTS ${VANTELO_WINDOWS_DEPS}/include/boost)
  message(FATAL_ERROR "VANTELO_WINDOWS_DEPS must name the prefix that scripts/deps-windows.sh prints")
endif()

# Windows 10 APIs; Win32 calls take wide strings (the platform layer converts from UTF-8);
# <windows.h> keeps to its lean part and leaves min/max to the standard library.
target_compile_definitions(vantelo_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                           WIN32_LEAN_AND_MEAN NOMINMAX)
# One executable with no MinGW runtime DLLs to ship beside it.
target_link_options(vantelo_options INTERFACE -static)
target_link_libraries(vantelo_options INTERFACE ws2_32 mswsock bcrypt crypt32 secur32)

set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_ROOT ${VANTELO_WINDOWS_DEPS})
find_package(Boost 1.81 REQUIRED)
add_library(vantelo_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url.cpp)
target_link_libraries(vantelo_boost_url PUBLIC Boost::headers)
target_compile_definitions(vantelo_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS vantelo_boost_url)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VANTELO_WINDOWS_DEPS}/include)

set(OPENSSL_ROOT_DIR ${VANTELO_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL Crypto)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${VANTELO_WINDOWS_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANTELO_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt")

find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Its headers would otherwise declare every function as imported from a DLL.
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
