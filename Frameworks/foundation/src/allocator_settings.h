#pragma once
// The allocator's settings for a process that runs for hours and makes large
// buffers now and then. The C library serves a block of 128 KB or more from a
// mapping of its own, given back when the block is freed, but by default it
// raises that threshold to the size of every such block freed, up to 32 MB.
// After the first saves of a download, the saves' scratch of several
// megabytes (a column's slots, its table of texts, its encoded values) then
// comes from the arenas of the threads that made it, and what is freed there
// stays in the resident set as fragments until a trim reaches it: a first
// download of 200,000 messages peaked about 50 MB higher. A fixed threshold
// keeps every large block in a mapping of its own: 1 MB, above most of what
// one message's add makes and frees (at 128 KB, mapping those anew took the
// store's adds about 5 % longer), below the saves' scratch.
//
// Thread: the entry point, before it starts work. Failure: the allocator
// keeps its own settings (an allocator without them, as a sanitizer's).
namespace vez::allocator {

// Blocks at least this large are mapped on their own.
inline constexpr int large_block_bytes = 1024 * 1024;
// Free room above this at the top of an arena goes back at once (the C
// library's default, which its adjustment would raise).
inline constexpr int trimmed_room_bytes = 128 * 1024;

void keep_large_blocks_mapped();

} // namespace vez::allocator
