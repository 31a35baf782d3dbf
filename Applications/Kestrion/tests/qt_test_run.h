#pragma once
// The start every interface test binary shares, included by its main file
// only: a private HOME and XDG folders, then the one QApplication of the
// binary on Qt's offscreen platform (CTest sets it too), then what the
// binary sets up once the application exists, then GoogleTest. The settings
// live here, not in CTest's environment, which reaches discovered tests with
// its first entry only.
#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>

// Leaks of the system libraries under Qt (fonts, the offscreen platform),
// reported at exit; none is ours.
extern "C" char const* __lsan_default_suppressions()
{
  return "leak:libfontconfig\n"
         "leak:libQt6Gui\n"
         "leak:libQt6Core\n"
         "leak:libglib-2.0\n";
}

namespace ks::test {

inline int run_qt_tests(int argc, char** argv, std::function<void()> const& set_up = {})
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  install_failed_suite_setup_check();
  temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype", 0);
  QApplication app(argc, argv);
  // Qt's application object hands the environment's locale to the C
  // library; the program's start then keeps the C forms of numbers and dates
  // (shell/portable_formats.h), and so do its tests, whatever the locale of
  // the machine they run on.
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  if(set_up)
    set_up();
  return RUN_ALL_TESTS();
}

} // namespace ks::test
