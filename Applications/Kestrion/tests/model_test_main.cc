// The main function of the model's tests: a private HOME, one
// QCoreApplication (the model uses QtCore only), the one core controller of
// the process started in a temporary support folder, then GoogleTest.
#include "model/model_fixture.h"

#include <test_support/failed_suite_setup.h>
#include <test_support/temp_home.h>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  QCoreApplication app(argc, argv);
  // The C forms of numbers and dates, as the program's start keeps them
  // (qt_test_run.h says why).
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  testing::AddGlobalTestEnvironment(new ks::test::model_environment_t);
  return RUN_ALL_TESTS();
}
