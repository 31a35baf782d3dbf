/*
 * Loops over write(2), moving past the bytes taken, until none are left; a zero length succeeds
 * without a call.
 */
#include "write_all.h"

#include <cerrno>

#include <unistd.h>

namespace vez::file {

bool write_all(int fd, char const* bytes, std::size_t length)
{
  while(length)
  {
    ssize_t const n = ::write(fd, bytes, length);
    if(n < 0 && errno == EINTR)
      continue;
    if(n <= 0)
    {
      if(n == 0)
        errno = EIO;
      return false;
    }
    bytes += n;
    length -= n;
  }
  return true;
}

} // namespace vez::file
