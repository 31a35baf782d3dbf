#include "allocator_settings.h"

#include <malloc.h>

namespace vez::allocator {

void keep_large_blocks_mapped()
{
  // Setting the threshold at all turns off its adjustment, and the trim
  // threshold's, which is set as a process starts with it: the same
  // whenever this is called.
  ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  ::mallopt(M_TRIM_THRESHOLD, trimmed_room_bytes);
}

} // namespace vez::allocator
