#include "allocator_settings.h"

#include <malloc.h>

namespace vez::allocator {

void keep_large_blocks_mapped()
{
  // Setting the threshold at all turns off its adjustment (and the trim
  // threshold's, which stays at its default).
  ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
}

} // namespace vez::allocator
