# The fuzzing build (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer):
# `./dev fuzz` configures build/fuzz with ZELTMORIVA_FUZZ=ON and CC=clang CXX=clang++. Every
# object, the library's included, is instrumented for coverage (fuzzer-no-link); only the
# harnesses in fuzz/ link libFuzzer's main.
option(ZELTMORIVA_FUZZ "Build the fuzz targets in fuzz/ (clang only)" OFF)
if(ZELTMORIVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELTMORIVA_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(NOT ZELTMORIVA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELTMORIVA_FUZZ brings its own sanitizers: leave ZELTMORIVA_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  # After the whole top-level file, so that the library's targets exist.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
endif()
