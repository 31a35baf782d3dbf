# One static library per framework. Headers are reached as <name/header.h> through
# a link farm in the build tree, so two frameworks may use the same file names.
set(KS_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${KS_INCLUDE_ROOT})

# Absolute paths of this checkout reach the code through one generated source
# (build_paths.cc in platform), never through compile definitions: a definition
# that differs per checkout would make every compile miss ccache in another
# folder.
#
# The build number (the application's revision) is the count of commits above
# a base. A store records the number of the build that made it, and the
# account settings take defaults by it: stores of builds up to 2554 keep
# following the server's subscriptions, newer ones list every mailbox. Every
# build of ours is of the newer kind, so its number must stay above that line
# also in a checkout without history (the base alone then).
set(KS_REVISION_BASE 3000)
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-list --count HEAD
  OUTPUT_VARIABLE ks_commit_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE ks_revision_result)
if(NOT ks_revision_result EQUAL 0 OR NOT ks_commit_count MATCHES "^[0-9]+$")
  set(ks_commit_count 0)
endif()
math(EXPR KS_REVISION "${KS_REVISION_BASE} + ${ks_commit_count}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_paths.cc.in ${CMAKE_BINARY_DIR}/generated/build_paths.cc @ONLY)

# Sources per unity batch of a library: larger batches parse less but rebuild
# more after a change and leave fewer jobs to run in parallel; the inline code
# and templates that the sources of a batch share are compiled once for it.
# bench/RESULTS.md ("CI: cold run") has what 16 instead of 8 saved.
set(KS_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a framework library")

# Headers every test file of a framework gets precompiled: GoogleTest and the
# standard headers most tests include. Each test binary builds this once.
set(KS_TEST_PCH
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <cstdint> <cstdlib> <cstring> <functional> <map> <memory>
  <optional> <set> <string> <string_view> <utility> <vector>
  <test_support/test_data.h>)

# Test files per unity batch of a test binary. Test files are small beside the
# GoogleTest, standard and fixture headers each of them parses, and the
# fixtures' templates are instantiated and compiled once per batch, so a batch
# saves most of a file's compile; a batch is still the unit that rebuilds
# after a change to one test.
set(KS_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Test files per unity batch of a test binary")

# How every test binary compiles. Test code is compiled without optimisation in
# the sanitizer build: optimising GoogleTest's macros takes twice as long and
# buys nothing, while the libraries under test stay optimised for the fuzzers'
# sake. Test files compile in unity batches like the libraries: helpers of a
# test file are kept apart by name from those of the other files of its binary
# (an anonymous namespace spans the whole batch), and helpers several files
# share live in the fixture headers. A file that cannot join a batch is marked
# SKIP_UNITY_BUILD_INCLUSION in its framework's CMakeLists.txt, with the reason;
# besides the optimised ones below, every test file joins today. Programs the
# tests start (a main() of their own) are single files and stay out of this.
function(ks_test_compile_options target)
  if(KS_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KS_TEST_UNITY_BATCH_SIZE})
endfunction()

# Test files whose own code does the heavy work (a plain model checked against
# the library after each of thousands of edits, a million entries of a
# header-only tree) run several times faster optimised, like the libraries:
# ks_optimised_test_sources(files...) in the framework's CMakeLists.txt. They
# keep the sanitizers; sibling-call optimisation stays off, so a recursion
# that a test on a small stack is meant to catch is not turned into a loop.
# Each compiles on its own (out of the unity batches and the precompiled
# header, which is built unoptimised).
function(ks_optimised_test_sources)
  if(KS_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O1;-fno-optimize-sibling-calls"
      SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# ks_framework(NAME [SUMMARY text] [PART_OF library] [DEPS libs...]
#              [PRIVATE_DEPS libs...] [TEST_DEPS libs...] [TEST_TIMEOUT seconds]
#              [TEST_PROPERTIES property value...])
#   SUMMARY       one line for the layer list of docs/ARCHITECTURE.md
#   PART_OF       the framework is a folder of that (earlier) framework's
#                 library, not a library of its own; NAME becomes an alias
#   DEPS          what the framework's own headers expose (reaches every user)
#   PRIVATE_DEPS  what only its sources use (linked, never on users' compiles)
#   TEST_DEPS     what only its tests use besides these
#   TEST_TIMEOUT  CTest's limit for each of its tests (300 s by default)
#   TEST_PROPERTIES further CTest properties of each of its tests (a fixture
#                 they need, its environment)
# scripts/check-includes holds every framework to these declarations.
function(ks_framework name)
  cmake_parse_arguments(KS "" "TEST_TIMEOUT;SUMMARY;PART_OF" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  if(NOT KS_TEST_TIMEOUT)
    set(KS_TEST_TIMEOUT 300)
  endif()
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${KS_INCLUDE_ROOT}/${name} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(KS_PART_OF)
    set(library ${KS_PART_OF})
    list(REMOVE_ITEM KS_DEPS ${library})
    list(REMOVE_ITEM KS_PRIVATE_DEPS ${library})
    target_sources(${library} PRIVATE ${sources})
    add_library(${name} ALIAS ${library})
    # The folder's headers come first, as when it was a library of its own
    # that linked this one: the compile lines of its users stay as they were.
    target_include_directories(${library} BEFORE PUBLIC ${KS_INCLUDE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  else()
    set(library ${name})
    add_library(${name} STATIC ${sources})
    # The library compiles in unity batches: its sources share most of their
    # headers, which are then parsed and instantiated once per batch instead of
    # once per file. Sources keep their helpers apart by name (an anonymous
    # namespace spans the whole batch).
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KS_UNITY_BATCH_SIZE})
    target_include_directories(${name} PUBLIC ${KS_INCLUDE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/src)
    # The fuzz targets link every framework but the tests' support.
    if(NOT name STREQUAL "test_support")
      target_compile_options(${name} PRIVATE ${KS_FUZZ_COVERAGE})
    endif()
  endif()
  target_link_libraries(${library} PUBLIC ${KS_DEPS} PRIVATE ${KS_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KS_FRAMEWORKS ${name})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${library} test_support ${KS_TEST_DEPS} GTest::gtest GTest::gmock)
    # Test data is found at run time below the source root (see test_data.h).
    target_compile_definitions(${name}_tests PRIVATE KS_TEST_FRAMEWORK="${name}")
    target_precompile_headers(${name}_tests PRIVATE ${KS_TEST_PCH})
    ks_test_compile_options(${name}_tests)
    ks_gtest_entries(${name}_tests TIMEOUT ${KS_TEST_TIMEOUT} PROPERTIES ${KS_TEST_PROPERTIES})
  endif()
endfunction()

# Every framework, in the order they were declared; fuzz targets and
# benchmarks link them all (a static library adds only what is used).
function(ks_all_frameworks out)
  get_property(all GLOBAL PROPERTY KS_FRAMEWORKS)
  list(REMOVE_ITEM all test_support)
  list(REVERSE all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A program whose start is much of what it is timed for (a cold query, a cold
# synchronisation) is linked to map as little as it can: only the code it
# reaches (--gc-sections over the Release build's function sections), only
# the shared libraries that code calls (--as-needed), and the C++ runtime,
# ICU, Boost.URL, libidn2, libpsl, libunistring and libuuid from their static
# archives where the system has them (their symbol binding at start was most
# of the dynamic loader's time, and each shared library mapped costs a cold
# process about a tenth of a millisecond more in page faults). It
# is no position-independent executable: the loader then has none of the
# program's own relative relocations to apply, nor the copy-on-write page
# faults of the pages they land on. LLVM's linker takes an archive named
# before the objects as if named after them. Only in the optimised build:
# elsewhere the frameworks' code is not split into sections, the libraries
# that reach the C++ runtime stay, and a second, static copy of it beside
# theirs is not wanted.
function(ks_link_for_quick_start target)
  if(KS_SANITIZE)
    return()
  endif()
  set(links -fuse-ld=lld-14 -no-pie -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections -static-libstdc++ -static-libgcc)
  # libidn2's and libpsl's archives call libunistring's, which has no shared
  # library to link to unless its development files are there: all three, or
  # none of them.
  foreach(group libboost_url.a libicui18n.a+libicuuc.a+libicudata.a libpsl.a+libidn2.a+libunistring.a libuuid.a)
    string(REPLACE "+" ";" archives ${group})
    set(found "")
    foreach(archive IN LISTS archives)
      find_library(KS_STATIC_${archive} NAMES ${archive})
      if(NOT KS_STATIC_${archive})
        set(found "")
        break()
      endif()
      list(APPEND found ${KS_STATIC_${archive}})
    endforeach()
    list(APPEND links ${found})
  endforeach()
  target_link_options(${target} PRIVATE "$<$<CONFIG:Release>:${links}>")
endfunction()
