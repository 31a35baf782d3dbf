#include "helper_exit_status.h"

#include <gtest/gtest.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KS_OWN_ALLOCATOR 1
#endif
#endif

TEST(AllocatorSettings, ALargeBlockAfterALargerOneIsFreedIsStillMappedApart)
{
#ifdef KS_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
  EXPECT_EQ(ks::test::helper_exit_status("allocator_probe", "--settings"), 0);
  // What the setting is for: left to itself, the C library takes that block
  // from an arena that keeps its pages once it is freed.
  EXPECT_EQ(ks::test::helper_exit_status("allocator_probe", "--library-default"), 1);
}

} // namespace
