/*
 * Loops over read(2), moving the target and shrinking the request by what came; a zero length
 * reads nothing.
 */
#include "read_all.h"

#include <cerrno>

#include <unistd.h>

namespace vez::file {

std::size_t read_all(int fd, char* into, std::size_t length)
{
  std::size_t got = 0;
  while(got < length)
  {
    ssize_t const n = ::read(fd, into + got, length - got);
    if(n < 0 && errno == EINTR)
      continue;
    if(n <= 0)
      break;
    got += std::size_t(n);
  }
  return got;
}

} // namespace vez::file
