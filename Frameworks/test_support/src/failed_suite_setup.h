#pragma once
// Purpose: a failed set-up of a test suite fails the test binary.
//
// GoogleTest reports every test of a suite whose SetUpTestSuite failed as
// skipped, and CTest takes the "[  SKIPPED ]" line over the exit status, so a
// broken suite set-up would show as green skips. The listener ends the process
// with status 1 at the first such test, before that line is printed.
//
// Ownership: `install_failed_suite_setup_check` hands the listener to
// GoogleTest, which deletes it. Thread: the test runner's. Failure: none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ks::test {

class failed_suite_setup_t : public testing::EmptyTestEventListener {
  void OnTestStart(testing::TestInfo const&) override
  {
    testing::TestSuite const* suite = testing::UnitTest::GetInstance()->current_test_suite();
    if(!suite || !suite->ad_hoc_test_result().Failed())
      return;
    std::fprintf(stderr, "Fatal: the set-up of test suite %s failed, so none of its tests ran\n", suite->name());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
};

inline void install_failed_suite_setup_check()
{
  testing::UnitTest::GetInstance()->listeners().Append(new failed_suite_setup_t);
}

} // namespace ks::test
