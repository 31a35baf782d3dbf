// Frees a large block, makes a smaller large one and exits 0 when that one
// was mapped apart, 1 when it came from an arena. With "--library-default"
// it leaves the allocator's settings as the C library starts them. A
// process of its own: in a test binary, earlier tests leave free room in
// the arenas that serves any request.
#include <foundation/allocator_settings.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

// Keeps the compiler from dropping a block that is only made and freed.
void* touched(void* block, size_t size)
{
  std::memset(block, 1, size);
  asm volatile("" : : "g"(block) : "memory");
  return block;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc < 2 || std::strcmp(argv[1], "--library-default") != 0)
    vez::allocator::keep_large_blocks_mapped();
  size_t const larger = 8 << 20;
  size_t const large = 2 << 20;
  std::free(touched(std::malloc(larger), larger));
  size_t const mapped_before = mallinfo2().hblkhd;
  void* const block = touched(std::malloc(large), large);
  bool const mapped = mallinfo2().hblkhd >= mapped_before + large;
  std::free(block);
  return mapped ? 0 : 1;
}
