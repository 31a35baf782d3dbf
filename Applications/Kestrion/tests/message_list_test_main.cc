// The main function of the message list's tests: the shared start
// (qt_test_run.h), the look of the grab tools ("dark" in
// KS_LIST_GRAB_STYLE), and the one core controller of the process as the
// model's tests start it.
#include "grab_style.h"
#include "model/model_fixture.h"
#include "qt_test_run.h"

int main(int argc, char** argv)
{
  return ks::test::run_qt_tests(argc, argv, [] {
    ks::grab::use_style(std::getenv("KS_LIST_GRAB_STYLE"));
    testing::AddGlobalTestEnvironment(new ks::test::model_environment_t);
  });
}
