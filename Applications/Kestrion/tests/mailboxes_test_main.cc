// The main function of the mailbox sidebar's tests: a private HOME, one
// QApplication on Qt's offscreen platform (the images need QtGui; "dark" in
// KS_MAILBOX_GRAB_STYLE gives the dark palette), the one core controller of
// the process as the model's tests start it, then GoogleTest.
#include "grab_style.h"
#include "model/model_fixture.h"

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
  ks::grab::use_style(std::getenv("KS_MAILBOX_GRAB_STYLE"));
  testing::AddGlobalTestEnvironment(new ks::test::model_environment_t);
  return RUN_ALL_TESTS();
}
