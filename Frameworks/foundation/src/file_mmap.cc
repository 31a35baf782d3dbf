/*
 * Maps a file on construction and unmaps it on destruction. Failures leave the address null, so
 * callers have to check data() and cannot go by size().
 */
#include "file_mmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <sys/stat.h>

namespace vez::strict_io {

file_mmap_t::file_mmap_t(std::string const& path)
{
  FILE* file = std::fopen(path.c_str(), "r");
  if(!file)
  {
    std::perror("fopen");
    return;
  }

  struct stat st;
  if(::fstat(::fileno(file), &st) != 0)
  {
    std::perror("fstat");
  }
  else
  {
    // Stored before the mapping is tried, as both mmap and the later munmap need it.
    _length = st.st_size;
    if(_length == 0)
    {
      std::fprintf(stderr, "Warning: Trying to map file of length 0 (%s).\n", path.c_str());
    }
    else
    {
      // The platform has no "do not cache" mapping flag; a plain shared
      // read-only mapping is the nearest.
      void* address = ::mmap(nullptr, _length, PROT_READ, MAP_SHARED, ::fileno(file), 0);
      if(address == MAP_FAILED)
      {
        // Saved first, because perror may itself change errno.
        int const error = errno;
        std::perror("mmap");
        if(error == ENOMEM)
        {
          std::fprintf(stderr, "ENOMEM: Unsuccessfully tried to map '%s' (%zu)\n", path.c_str(), static_cast<size_t>(_length));
          std::abort();
        }
      }
      else
      {
        _address = address;
      }
    }
  }
  // A mapping outlives its descriptor, so the file is closed on every path that opened it.
  std::fclose(file);
}

file_mmap_t::~file_mmap_t()
{
  if(_address && ::munmap(_address, _length) != 0)
    std::perror("munmap");
}

} // namespace vez::strict_io
