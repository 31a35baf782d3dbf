// The end-to-end binary's main: a private HOME and XDG folders, the one
// QApplication on Qt's offscreen platform, the session (controller and
// account, test_shell.h), then GoogleTest.
#include "test_shell.h"

#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

extern "C" char const* __lsan_default_suppressions()
{
  return "leak:libfontconfig\n"
         "leak:libQt6Gui\n"
         "leak:libQt6Core\n"
         "leak:libglib-2.0\n";
}

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype", 0);
  QApplication app(argc, argv);
  testing::AddGlobalTestEnvironment(new ks::test::e2e::environment_t);
  return RUN_ALL_TESTS();
}
