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
std::atomic<size_t> batch_hold_limit{256};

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

// ===========
// = batch_t =
// ===========

batch_t::~batch_t()
{
  for(auto const& [fd, path] : _held)
    ::close(fd);
}

void batch_t::add(int fd, std::string const& path)
{
  // Only starts the writing: the fsync below waits for it.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  _held.emplace_back(fd, path);
  if(_held.size() >= batch_hold_limit.load())
    sync_held();
}

bool batch_t::add(std::string const& path)
{
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if(fd == -1)
    return false;
  add(fd, path);
  return true;
}

void batch_t::fail(std::string const& path)
{
  if(_error == 0)
  {
    _error = errno;
    _failed = path;
  }
}

void batch_t::sync_held()
{
  for(auto const& [fd, path] : _held)
  {
    if(vez::file::sync(fd, path))
      _synced.push_back(path);
    else
      fail(path);
    ::close(fd);
  }
  _held.clear();
}

bool batch_t::sync(std::string* failed)
{
  sync_held();
  std::set<std::string> folders;
  for(auto const& path : _synced)
    folders.insert(parent_of(path));
  for(auto const& folder : folders)
  {
    if(!vez::file::sync(folder))
      fail(folder);
  }
  _synced.clear();

  int const error = _error;
  if(failed)
    *failed = _failed;
  _error = 0;
  _failed.clear();
  errno = error;
  return error == 0;
}

namespace detail {

sync_observer_t set_sync_observer(sync_observer_t observer)
{
  return the_observer.exchange(observer);
}

size_t set_batch_hold_limit(size_t limit)
{
  return batch_hold_limit.exchange(limit < 1 ? 1 : limit);
}

} // namespace detail
} // namespace vez::file
