// The main function of the interface's test binaries that need nothing
// beyond the shared start (qt_test_run.h).
#include "qt_test_run.h"

int main(int argc, char** argv)
{
  return ks::test::run_qt_tests(argc, argv);
}
