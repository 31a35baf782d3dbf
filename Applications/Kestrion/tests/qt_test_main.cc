// The main function of the interface's test binaries: a private HOME and XDG
// folders, then the one QApplication of the binary on Qt's offscreen
// platform (CTest sets it too), then GoogleTest.
#include <test_support/temp_home.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
