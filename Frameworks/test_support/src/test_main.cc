// The main function of every test binary: the whole run gets a private HOME and
// XDG folders, so a test that forgets its own fixture still never touches the
// real home.
#include "failed_suite_setup.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  return RUN_ALL_TESTS();
}
