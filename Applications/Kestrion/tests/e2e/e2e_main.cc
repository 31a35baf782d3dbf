// The end-to-end binary's main: the shared start (qt_test_run.h), then the
// session (controller and account, test_shell.h).
#include "test_shell.h"

#include "../qt_test_run.h"

int main(int argc, char** argv)
{
  return ks::test::run_qt_tests(argc, argv, [] { testing::AddGlobalTestEnvironment(new ks::test::e2e::environment_t); });
}
