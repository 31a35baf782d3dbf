# The Qt side of the build: the interface's libraries, programs and tests.
# The frameworks stay free of Qt; ks_check_frameworks_qt_free() enforces it.

# Global: the benchmarks link the interface too.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test GLOBAL)

# Qt headers the interface's targets use, precompiled once per target: they
# are most of what each of its sources parses.
set(KS_QT_PCH
  <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QTimer>
  <QtCore/QSocketNotifier> <QtCore/QEventLoop> <QtCore/QCoreApplication>
  <QtCore/QHash> <QtCore/QPointer> <QtCore/QVariant>
  <QtGui/QAction> <QtGui/QColor> <QtGui/QIcon> <QtGui/QKeySequence> <QtGui/QGuiApplication>
  <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QMainWindow> <QtWidgets/QMenu>
  <QtWidgets/QMenuBar> <QtWidgets/QMessageBox> <QtWidgets/QDialog>
  <functional> <memory> <optional> <string> <vector>)

# A framework must never include or link Qt: the core runs headless in tools
# and tests and is shared by every interface. Checked at configure time.
function(ks_check_frameworks_qt_free)
  file(GLOB_RECURSE sources ${CMAKE_SOURCE_DIR}/Frameworks/*.h ${CMAKE_SOURCE_DIR}/Frameworks/*.cc ${CMAKE_SOURCE_DIR}/Frameworks/*.cpp)
  set(offenders "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*[>\"])")
    if(lines)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
      list(APPEND offenders ${relative})
    endif()
  endforeach()
  get_property(frameworks GLOBAL PROPERTY KS_FRAMEWORKS)
  foreach(framework IN LISTS frameworks)
    if(TARGET ${framework})
      get_target_property(links ${framework} LINK_LIBRARIES)
      if(links AND "${links}" MATCHES "Qt6::|Qt::")
        list(APPEND offenders "${framework} (links Qt)")
      endif()
    endif()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n  " text)
    message(FATAL_ERROR "Qt in the frameworks (the core never uses Qt):\n  ${text}")
  endif()
endfunction()

function(ks_qt_target_defaults target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON UNITY_BUILD OFF)
  # Keeps Qt's keyword macros out of code that names its own signals and slots.
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# ks_qt_library(NAME DIR dir [EXCLUDE files...] LINK libs...): a static library
# of the interface from every .cc of the folder but the excluded, its headers
# reached as <NAME/x.h>.
function(ks_qt_library name)
  cmake_parse_arguments(KS "" "DIR" "LINK;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${KS_DIR}/*.cc)
  foreach(excluded IN LISTS KS_EXCLUDE)
    list(REMOVE_ITEM sources ${KS_DIR}/${excluded})
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${KS_DIR}/*.h)
  add_library(${name} STATIC ${sources} ${headers})
  file(CREATE_LINK ${KS_DIR} ${KS_INCLUDE_ROOT}/${name} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${KS_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${KS_LINK})
  ks_qt_target_defaults(${name})
  # Qt's keyword macros ("forever", "emit", ...) would rewrite names of the
  # core's headers in every user of the interface's libraries.
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  target_precompile_headers(${name} PRIVATE ${KS_QT_PCH})
  # In unity batches like the frameworks' libraries: beside Qt's headers
  # (precompiled) each source parses the core's headers and its own, and
  # every source of a batch shares that work. Helpers in anonymous
  # namespaces therefore have names of their own across the folder.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KS_UNITY_BATCH_SIZE})
endfunction()

# ks_qt_test(NAME SOURCES files... LINK libs... [COST seconds]): one
# GoogleTest binary of interface tests; every test runs on Qt's offscreen
# platform, with one QApplication for the binary (made by its own main()).
# COST: about the seconds a shard takes on two cores, for a cold run's order.
function(ks_qt_test name)
  cmake_parse_arguments(KS "" "COST" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${KS_SOURCES})
  target_link_libraries(${name} PRIVATE ${KS_LINK} Qt6::Test GTest::gtest GTest::gmock)
  ks_qt_target_defaults(${name})
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> ${KS_QT_PCH} <QtTest/QTest>)
  ks_test_compile_options(${name})
  # One variable only: the entries' properties pass through a generated
  # script that keeps the first entry of a list. The rest (fonts, leak
  # suppressions) is set by the binary's main().
  string(REGEX REPLACE "_tests$" "" prefix ${name})
  set(cost)
  if(KS_COST)
    set(cost COST ${KS_COST})
  endif()
  ks_gtest_entries(${name} PREFIX "${prefix}." TIMEOUT 120 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${cost})
endfunction()
