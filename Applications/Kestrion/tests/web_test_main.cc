// The main function of the web view's test binary: a private HOME, the web
// view's schemes and the program's process switches set before the one
// QApplication, and the engine's sandbox and GPU switched off for Qt's
// offscreen platform (for these tests only; the program keeps the engine's
// defaults there).
#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>
#include <web/web_view.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

// The engine's own code frees some objects through a base of another size;
// that is not ours to fix, and the sanitizer would stop at its first page.
extern "C" char const* __asan_default_options() { return "new_delete_type_mismatch=0"; }

// The engine and the libraries under it keep process-wide objects until exit;
// built in, since CTest hands this binary only the first of its variables.
extern "C" char const* __lsan_default_suppressions()
{
  return "leak:libQt6WebEngineCore\nleak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\nleak:libglib-2.0\n";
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
  // The program's schemes and process model (one renderer for the message
  // views), so that the tests run the views as the program does.
  vez::web::prepare_engine();
  QApplication app(argc, argv);
  // The C forms of numbers and dates, as the program's start keeps them
  // (qt_test_run.h says why).
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  return RUN_ALL_TESTS();
}
