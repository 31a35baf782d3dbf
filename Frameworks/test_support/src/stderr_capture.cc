/*
 * Points descriptor 2 at an unlinked temporary file and back again; nested captures must end in
 * reverse order, as each restores the descriptor it found.
 */
#include "stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <fcntl.h>

namespace ks::test {

stderr_capture_t::stderr_capture_t()
{
  std::fflush(stderr);
  char path[] = "/tmp/ks-stderr-XXXXXX";
  _capture_fd = mkstemp(path);
  if(_capture_fd == -1)
    throw std::runtime_error("cannot create stderr capture file");
  unlink(path);
  _saved_fd = dup(STDERR_FILENO);
  dup2(_capture_fd, STDERR_FILENO);
}

stderr_capture_t::~stderr_capture_t()
{
  std::fflush(stderr);
  dup2(_saved_fd, STDERR_FILENO);
  close(_saved_fd);
  close(_capture_fd);
}

std::string stderr_capture_t::text() const
{
  std::fflush(stderr);
  std::string result;
  char buf[4096];
  for(off_t offset = 0;; )
  {
    // pread leaves alone the file offset that descriptor 2 shares, so later writes still go to the
    // end.
    ssize_t const len = pread(_capture_fd, buf, sizeof(buf), offset);
    if(len <= 0)
      break;
    result.append(buf, len);
    offset += len;
  }
  return result;
}

} // namespace ks::test
