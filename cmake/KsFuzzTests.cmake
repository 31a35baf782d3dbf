# Each libFuzzer target of the fuzz build runs as one test for a bounded time,
# starting from its seed corpus; any crash, leak or sanitizer report fails it.
set(KS_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs in the tests")
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cc)
foreach(src ${fuzz_sources})
  get_filename_component(target ${src} NAME_WE)
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzzer ${KS_FUZZ_BUILD_DIR}/fuzz/${target}
            ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target} ${KS_FUZZ_SECONDS})
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()
