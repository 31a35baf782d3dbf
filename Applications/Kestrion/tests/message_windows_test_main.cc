// The main function of the message viewers' and windows' tests: the shared
// start (qt_test_run.h) with Qt's loop driving the core's, and the one core
// controller of the process in a temporary support folder (the model's
// fixture), so viewers join live queries over a real store.
#include "model/model_fixture.h"
#include "qt_test_run.h"

#include <toolkit/main_loop_qt.h>

int main(int argc, char** argv)
{
  return ks::test::run_qt_tests(argc, argv, [] {
    vez::toolkit::install_qt_main_loop();
    testing::AddGlobalTestEnvironment(new ks::test::model_environment_t);
  });
}
