#include "helper_exit_status.h"

#include <gtest/gtest.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_LEAK_CHECKED 1
#endif
#endif

TEST(OpensslAtExit, AThreadEndingAsTheProcessExitsLeavesNothingBehind)
{
#ifndef KS_LEAK_CHECKED
  GTEST_SKIP() << "only the leak check of a sanitizer build sees what such a thread leaves";
#endif
  // 0: the leak check of the probe's exit found nothing.
  EXPECT_EQ(ks::test::helper_exit_status("openssl_exit_probe", "--keep"), 0);
  // What the call is for: with OpenSSL's own clean-up at exit the thread's
  // state is left behind.
  EXPECT_NE(ks::test::helper_exit_status("openssl_exit_probe", "--library-default"), 0) << "the probe no longer shows the case";
}

} // namespace
