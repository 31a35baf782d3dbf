/*
 * Compares a store file's real size with the recorded one and cuts off any surplus. The overload
 * that takes only a path opens the file, passes its size to the other and closes it again. With
 * 100 bytes recorded, a file of 120 is cut to 100 with a warning, and one of 80 is reported as
 * corruption.
 */
#include "file_size_check.h"
#include "corruption.h"
#include "strict_io.h"

#include <foundation/text.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vez::strict_io {

void validate_file_size(std::string const& path, FILE* file, int64_t real_size, int64_t expected_size)
{
  if(expected_size < 0)
  {
    corruption::handle(text::format("Recorded size is negative (%lld): %s", static_cast<long long>(expected_size), path.c_str()));
  }
  if(real_size < expected_size)
  {
    corruption::handle(text::format("Real size is smaller than expected size (%lld < %lld): %s",
      static_cast<long long>(real_size), static_cast<long long>(expected_size), path.c_str()));
  }
  if(real_size > expected_size)
  {
    std::fprintf(stderr, "Warning: File is larger than expected (%lld > %lld). This is normal behavior after a recent crash (%s)\n",
      static_cast<long long>(real_size), static_cast<long long>(expected_size), path.c_str());
    // Buffered output has to reach the file before the cut; flushed later, it could make the file
    // longer again.
    std::fflush(file);
    // The bytes past the recorded size are never read; a file that cannot be
    // cut keeps them and the store goes on.
    if(::ftruncate(::fileno(file), expected_size) != 0)
      std::fprintf(stderr, "Error: Failed to truncate file %s: %s\n", path.c_str(), std::strerror(errno));
  }
}

void validate_file_size(std::string const& path, int64_t expected_size)
{
  if(exists(path))
  {
    uint64_t size = 0;
    // Opened for update rather than reading, since the check may have to truncate.
    if(FILE* file = open(path, "r+", &size))
    {
      validate_file_size(path, file, static_cast<int64_t>(size), expected_size);
      std::fclose(file);
    }
    else if(expected_size != 0)
    {
      corruption::handle(text::format("Could not open file which should exist: %s\n", path.c_str()));
    }
  }
  else if(expected_size != 0)
  {
    corruption::handle(text::format("File does not exist while expected size is greater than zero: %s\n", path.c_str()));
  }
}

} // namespace vez::strict_io
