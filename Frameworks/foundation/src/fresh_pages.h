#pragma once
// Filling large buffers that were just allocated. A fresh page costs a
// fault at its first write; a buffer of a megabyte took hundreds of them
// (most of a cold search's time in copying the store's id sets). Asking the
// kernel to populate the whole range first does the same work in one call.
// Only a hint: where the kernel does not know the request (before Linux
// 5.14) nothing happens and the writes fault as before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

namespace vez {

// Populates the whole pages inside [data, data + bytes) for writing.
inline void populate_for_writing(void* data, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
  constexpr size_t worth_it = 64 * 1024;
  if(bytes < worth_it)
    return;
  uintptr_t const page = 4096;
  uintptr_t const first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  uintptr_t const last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if(last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A copy of [first, last) in a vector whose pages were populated at once.
template <typename T>
std::vector<T> copy_to_fresh_pages(T const* first, T const* last)
{
  std::vector<T> copy;
  copy.reserve(size_t(last - first));
  populate_for_writing(copy.data(), size_t(last - first) * sizeof(T));
  copy.assign(first, last);
  return copy;
}

} // namespace vez
