# Included at the end of the top-level CMakeLists.txt when ZELTMORIVA_FUZZ is on (fuzz.cmake).
# One libFuzzer program per kind of outside input; `./dev fuzz` builds and runs them with their
# seed corpora (corpus/<target>/) and dictionaries (<target>.dict).
set(ZM_FUZZ_TARGETS credentials api_replies version_cert devserver_forms store_damage)
add_custom_target(fuzz_all)
foreach(name IN LISTS ZM_FUZZ_TARGETS)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.h)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE zeltmoriva)
  add_dependencies(fuzz_all fuzz_${name})
endforeach()
target_link_libraries(fuzz_devserver_forms PRIVATE zm_devserver)
