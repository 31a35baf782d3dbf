#include <foundation/allocator_settings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KS_OWN_ALLOCATOR 1
#endif
#endif

// Keeps the compiler from dropping a block that is only made and freed.
void* touched(void* block, size_t size)
{
  std::memset(block, 1, size);
  asm volatile("" : : "g"(block) : "memory");
  return block;
}

TEST(AllocatorSettings, ALargeBlockAfterALargerOneIsFreedIsStillMappedApart)
{
#ifdef KS_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
  vez::allocator::keep_large_blocks_mapped();
  size_t const larger = 8 << 20;
  size_t const large = 2 << 20;
  std::free(touched(std::malloc(larger), larger));
  size_t const mapped_before = mallinfo2().hblkhd;
  void* const block = touched(std::malloc(large), large);
  // Left to itself, the C library would have taken this block from an arena
  // that keeps its pages once it is freed.
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + large);
  std::free(block);
  EXPECT_LT(mallinfo2().hblkhd, mapped_before + large);
}

} // namespace
