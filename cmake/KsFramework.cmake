# One static library per framework. Headers are reached as <name/header.h> through
# a link farm in the build tree, so two frameworks may use the same file names.
set(KS_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${KS_INCLUDE_ROOT})

# ks_framework(NAME [DEPS libs...] [TEST_DEPS libs...])
function(ks_framework name)
  cmake_parse_arguments(KS "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${KS_INCLUDE_ROOT}/${name} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${KS_INCLUDE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${KS_DEPS})
  target_compile_definitions(${name} PUBLIC
    KS_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  if(TARGET GTest::gtest AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} test_support ${KS_TEST_DEPS} GTest::gtest GTest::gmock)
      target_compile_definitions(${name}_tests PRIVATE
        KS_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
