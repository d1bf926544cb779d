# Cross-building for 64-bit Windows with MinGW-w64 (posix threads, for std::thread and std::mutex).
# VANTELO_WINDOWS_DEPS names the prefix that scripts/deps-windows.sh filled with the Windows builds
# of the libraries; only it and MinGW's own folder are searched, never the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTELO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTELO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTELO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTELO_MINGW}-windres)

if(NOT VANTELO_WINDOWS_DEPS AND DEFINED ENV{VANTELO_WINDOWS_DEPS})
  set(VANTELO_WINDOWS_DEPS $ENV{VANTELO_WINDOWS_DEPS})
endif()
# Checks that CMake compiles on its own (try_compile) see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTELO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTELO_MINGW} ${VANTELO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VANTELO_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine.
find_program(VANTELO_WINE wine)
if(VANTELO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTELO_WINE})
endif()
