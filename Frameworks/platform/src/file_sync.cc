#include "file_sync.h"

#include <atomic>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace vez::file {
namespace {

std::string parent_of(std::string const& path)
{
  std::string::size_type const slash = path.find_last_of('/');
  if(slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::atomic<detail::sync_observer_t> the_observer{nullptr};

} // namespace

bool sync(int fd, std::string const& path)
{
  if(::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
    return false;
  if(detail::sync_observer_t observer = the_observer.load())
    observer(path);
  return true;
}

bool sync(std::string const& path)
{
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if(fd == -1)
    return false;
  bool const synced = sync(fd, path);
  int const error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

bool sync_parent(std::string const& path)
{
  return sync(parent_of(path));
}

bool sync_parents(std::vector<std::string> const& paths)
{
  std::set<std::string> folders;
  for(auto const& path : paths)
    folders.insert(parent_of(path));
  bool all = true;
  for(auto const& folder : folders)
    all = sync(folder) && all;
  return all;
}

namespace detail {

sync_observer_t set_sync_observer(sync_observer_t observer)
{
  return the_observer.exchange(observer);
}

} // namespace detail
} // namespace vez::file
