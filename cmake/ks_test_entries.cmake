# Run by CTest when it starts (a test include file, see KsTests.cmake): adds
# the entries of one GoogleTest binary, its shards or one entry per test.
# Set by the including file: ks_target, ks_binary, ks_folder, ks_prefix,
# ks_timeout, ks_properties, ks_per_shard, ks_gtest_script, ks_include.

if(NOT EXISTS "${ks_binary}")
  add_test(${ks_target}_NOT_BUILT ${ks_target}_NOT_BUILT)
  return()
endif()

# Tests picked by name need entries named after the tests.
set(ks_each "$ENV{KS_TEST_EACH}")
if(ks_each STREQUAL "")
  set(ks_each 0)
  if(EXISTS /proc/self/cmdline)
    file(STRINGS /proc/self/cmdline ks_arguments)
    foreach(ks_argument IN LISTS ks_arguments)
      if(ks_argument MATCHES "^(-R|-E|--tests-regex|--exclude-regex)$")
        set(ks_each 1)
      endif()
    endforeach()
  endif()
endif()

if(ks_each)
  # As CMake's own GoogleTest discovery registers them, the list kept until
  # the binary changes.
  set(ks_each_file "${ks_folder}/${ks_target}_each.cmake")
  if(NOT EXISTS "${ks_each_file}" OR
     NOT "${ks_each_file}" IS_NEWER_THAN "${ks_binary}" OR
     NOT "${ks_each_file}" IS_NEWER_THAN "${ks_include}")
    include("${ks_gtest_script}")
    gtest_discover_tests_impl(
      TEST_EXECUTABLE "${ks_binary}"
      TEST_EXECUTOR ""
      TEST_WORKING_DIR "${ks_folder}"
      TEST_EXTRA_ARGS ""
      TEST_PROPERTIES "TIMEOUT;${ks_timeout};${ks_properties}"
      TEST_PREFIX "${ks_prefix}"
      TEST_SUFFIX ""
      TEST_FILTER ""
      NO_PRETTY_TYPES FALSE
      NO_PRETTY_VALUES FALSE
      TEST_LIST "${ks_target}_TESTS"
      CTEST_FILE "${ks_each_file}"
      TEST_DISCOVERY_TIMEOUT 60
      TEST_XML_OUTPUT_DIR "")
  endif()
  include("${ks_each_file}")
  return()
endif()

# The number of tests, counted again when the binary changes.
set(ks_count_file "${ks_folder}/${ks_target}_count.txt")
if(NOT EXISTS "${ks_count_file}" OR NOT "${ks_count_file}" IS_NEWER_THAN "${ks_binary}")
  execute_process(COMMAND "${ks_binary}" --gtest_list_tests
    WORKING_DIRECTORY "${ks_folder}" TIMEOUT 60
    OUTPUT_VARIABLE ks_list RESULT_VARIABLE ks_result)
  if(NOT ks_result EQUAL 0)
    message(FATAL_ERROR "Error: ${ks_binary} --gtest_list_tests failed (${ks_result}):\n${ks_list}")
  endif()
  string(REGEX MATCHALL "\n  [^\n]+" ks_tests "${ks_list}")
  list(LENGTH ks_tests ks_count)
  file(WRITE "${ks_count_file}" "${ks_count}")
endif()
file(READ "${ks_count_file}" ks_count)

math(EXPR ks_shards "(${ks_count} + ${ks_per_shard} - 1) / ${ks_per_shard}")
if(ks_shards LESS 1)
  set(ks_shards 1)
endif()
math(EXPR ks_shard_timeout "${ks_timeout} * 2")
math(EXPR ks_last "${ks_shards} - 1")
foreach(ks_index RANGE ${ks_last})
  math(EXPR ks_number "${ks_index} + 1")
  set(ks_name "${ks_target}.shard_${ks_number}_of_${ks_shards}")
  add_test("${ks_name}" "${ks_binary}")
  set_tests_properties("${ks_name}" PROPERTIES
    WORKING_DIRECTORY "${ks_folder}"
    TIMEOUT ${ks_shard_timeout}
    ${ks_properties}
    ENVIRONMENT_MODIFICATION "GTEST_TOTAL_SHARDS=set:${ks_shards};GTEST_SHARD_INDEX=set:${ks_index}")
endforeach()
