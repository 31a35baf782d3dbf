#pragma once
// The start each of the model's Dovecot test binaries shares, included by
// its test file only: the C locale in UTF-8, GoogleTest, a private home
// folder, the binary's one Qt application (`App`: QCoreApplication, or
// QApplication where the tests need the GUI's classes), then the tests.
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <clocale>

namespace ks::test {

template<typename App>
int run_dovecot_tests(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  temp_home_t const home;
  App app(argc, argv);
  // The C forms of numbers and dates, as the program's start keeps them
  // (qt_test_run.h says why).
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  return RUN_ALL_TESTS();
}

} // namespace ks::test
