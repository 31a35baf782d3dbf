#include "allocator_settings.h"

#include <malloc.h>

namespace vez::allocator {

void keep_large_blocks_mapped()
{
  // Setting the threshold at all turns off its adjustment, and the trim
  // threshold's: free room above that at an arena's top goes back at once,
  // as at the start of a process, whenever this is called.
  ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  ::mallopt(M_TRIM_THRESHOLD, large_block_bytes);
}

} // namespace vez::allocator
