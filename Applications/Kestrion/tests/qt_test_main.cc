// The main function of the interface's test binaries: a private HOME and XDG
// folders, then the one QApplication of the binary on Qt's offscreen
// platform (CTest sets it too), then GoogleTest. The settings live here,
// not in CTest's environment, which reaches discovered tests with its first
// entry only.
#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

// Leaks of the system libraries under Qt (fonts, the offscreen platform),
// reported at exit; none is ours.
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
  return RUN_ALL_TESTS();
}
