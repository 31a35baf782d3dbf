// The main function of the tests of messages as files: a private HOME, the
// web view's schemes registered before the one QApplication (the engine's
// sandbox and GPU off for the offscreen platform, as in the web tests), and
// the one core controller of the process in a temporary support folder.
#include "model/model_fixture.h"

#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>
#include <web/web_view.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

extern "C" char const* __asan_default_options() { return "new_delete_type_mismatch=0"; }

extern "C" char const* __lsan_default_suppressions()
{
  return "leak:libQt6WebEngineCore\nleak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\nleak:libglib-2.0\nleak:libQt6Network\n";
}

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  vez::web::register_schemes();
  QApplication app(argc, argv);
  // The C forms of numbers and dates, as the program's start keeps them
  // (qt_test_run.h says why).
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  testing::AddGlobalTestEnvironment(new ks::test::model_environment_t);
  return RUN_ALL_TESTS();
}
