# How a GoogleTest binary's tests become CTest entries.
#
# A whole-suite run (`ctest`, `ctest -L ...`, scripts/test) runs each binary's
# tests in a few processes, its shards: every process of a sanitizer build
# (and of a Qt binary) costs a start of a tenth of a second and more, and most
# tests take less than that. GoogleTest deals the tests out to the shards in
# turn (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX), so the slow tests of a suite,
# which sit side by side, land in different shards. A failing test fails its
# shard, and the shard's output (printed by --output-on-failure) names it on
# its "[  FAILED  ]" line; a crash names it on the last "[ RUN      ]" line.
#
# A run that picks tests by name (`ctest -R <pattern>`, `-E <pattern>`) gets
# one entry per test instead, named as GoogleTest names it ("Suite.test",
# with the binary's prefix for the interface's tests), each in a process of
# its own, as does every run with KS_TEST_EACH=1 in the environment.
# KS_TEST_EACH=0 keeps the shards even with -R.

# Tests per shard: more shards run better in parallel and lose less when one
# test crashes its process; fewer start fewer processes.
set(KS_TESTS_PER_SHARD 24 CACHE STRING "GoogleTest cases a CTest shard entry runs in one process")

set(KS_TEST_ENTRIES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ks_test_entries.cmake)

# ks_gtest_entries(target [PREFIX prefix] [TIMEOUT seconds] [PROPERTIES ...])
#   PREFIX      put before each test's name (and the shards' names)
#   TIMEOUT     CTest's limit for one test; a shard gets twice as long
#   PROPERTIES  further CTest properties of every entry (one value each)
function(ks_gtest_entries target)
  cmake_parse_arguments(KS "" "PREFIX;TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT KS_TIMEOUT)
    set(KS_TIMEOUT 300)
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_entries.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(ks_target [==[${target}]==])
set(ks_binary [==[$<TARGET_FILE:${target}>]==])
set(ks_folder [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ks_prefix [==[${KS_PREFIX}]==])
set(ks_timeout [==[${KS_TIMEOUT}]==])
set(ks_properties [==[${KS_PROPERTIES}]==])
set(ks_per_shard [==[${KS_TESTS_PER_SHARD}]==])
set(ks_gtest_script [==[${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake]==])
set(ks_include \"\${CMAKE_CURRENT_LIST_FILE}\")
include([==[${KS_TEST_ENTRIES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
