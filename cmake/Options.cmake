# One interface target carries the language level, warnings and sanitizer flags; every target links it.
add_library(vantelo_options INTERFACE)
target_compile_features(vantelo_options INTERFACE cxx_std_20)
target_compile_options(vantelo_options INTERFACE -Wall -Wextra)
if(VANTELO_WERROR)
  target_compile_options(vantelo_options INTERFACE -Werror)
endif()
if(VANTELO_SANITIZE)
  target_compile_options(vantelo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(vantelo_options INTERFACE -fsanitize=address,undefined)
endif()
if(VANTELO_FUZZ)
  # Every library is instrumented for coverage; only the harnesses link libFuzzer's main.
  target_compile_options(vantelo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantelo_options INTERFACE -fsanitize=address,undefined)
endif()
# Boost.Asio/Beast are heavy: keep debug info small so 2-core machines build in reasonable time.
target_compile_definitions(vantelo_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
