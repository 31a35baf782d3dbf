#include <accounts/record_lines.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

bool read_record_lines(std::string const& file, char const* what, std::function<void(std::string_view)> const& entry)
{
  std::string const text = path::content(file);
  if(is_no_header_value(text))
    return false; // none yet
  if(!for_each_whole_line(text, entry))
    return false;
  std::fprintf(stderr, "Warning: The record of %s ends in an entry cut short, which is left out (%s).\n", what, file.c_str());
  return true;
}

bool append_synced_lines(std::string const& file, std::string const& lines, char const* what)
{
  int const fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if(fd == -1)
    return false;
  struct stat status;
  bool done = ::fstat(fd, &status) == 0;
  // The size is part of what fdatasync writes: an append is on the disk
  // with one sync, and the file's name was made durable when it was made.
  if(done && !(vez::file::write_all(fd, lines.data(), lines.size()) && (::fdatasync(fd) == 0 || errno == EINVAL)))
  {
    int const error = errno;
    if(::ftruncate(fd, status.st_size) != 0)
      std::fprintf(stderr, "Warning: The record of %s may end in a part of an entry (%s): %s\n", what, file.c_str(),
        std::strerror(errno));
    errno = error;
    done = false;
  }
  int const error = errno;
  ::close(fd);
  errno = error;
  return done;
}

} // namespace ks
