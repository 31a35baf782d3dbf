#include "file_sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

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
std::atomic<detail::fsync_t> the_fsync{&::fsync};
std::atomic<size_t> batch_hold_limit{256};
std::atomic<size_t> batch_sync_threads{16};

// 0 when the descriptor's data is on the disk (or the file system cannot
// sync), else the error.
int fsync_error(int fd)
{
  if(the_fsync.load()(fd) == 0 || errno == EINVAL || errno == EROFS)
    return 0;
  return errno;
}

void tell_observer(std::string const& path)
{
  if(detail::sync_observer_t observer = the_observer.load())
    observer(path);
}

// Calls `work` with every index below `count`, on up to `threads` threads at
// once, the caller's among them; returns when all calls have returned. A
// thread the system refuses leaves its share to the others.
template <typename F>
void run_concurrently(size_t count, size_t threads, F const& work)
{
  std::atomic<size_t> next{0};
  auto const drain = [&] {
    for(size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1))
      work(index);
  };
  std::vector<std::thread> helpers;
  size_t const wanted = std::min(count, threads);
  for(size_t helper = 1; helper < wanted; ++helper)
  {
    try
    {
      helpers.emplace_back(drain);
    }
    catch(std::system_error const&)
    {
      break;
    }
  }
  drain();
  for(std::thread& helper : helpers)
    helper.join();
}

} // namespace

bool sync(int fd, std::string const& path)
{
  if(int const error = fsync_error(fd))
  {
    errno = error;
    return false;
  }
  tell_observer(path);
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

void batch_t::sync_together(std::vector<std::pair<int, std::string>> const& items, std::vector<int>& errors)
{
  // A descriptor of -1 stands for an item that failed before (its error given).
  errors.resize(items.size(), 0);
  run_concurrently(items.size(), batch_sync_threads.load(), [&](size_t index) {
    if(items[index].first != -1)
      errors[index] = fsync_error(items[index].first);
  });
  // Told and failed in the order given, whichever thread finished first.
  for(size_t index = 0; index != items.size(); ++index)
  {
    if(errors[index] == 0)
    {
      tell_observer(items[index].second);
      continue;
    }
    errno = errors[index];
    fail(items[index].second);
  }
}

void batch_t::sync_held()
{
  std::vector<int> errors;
  sync_together(_held, errors);
  for(size_t index = 0; index != _held.size(); ++index)
  {
    if(errors[index] == 0)
      _synced.push_back(_held[index].second);
    ::close(_held[index].first);
  }
  _held.clear();
}

bool batch_t::sync(std::string* failed)
{
  sync_held();
  std::set<std::string> folders;
  for(auto const& path : _synced)
    folders.insert(parent_of(path));
  std::vector<std::pair<int, std::string>> opened;
  std::vector<int> errors;
  for(auto const& folder : folders)
  {
    int const fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    opened.emplace_back(fd, folder);
    errors.push_back(fd == -1 ? errno : 0);
  }
  sync_together(opened, errors);
  for(auto const& [fd, folder] : opened)
  {
    if(fd != -1)
      ::close(fd);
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

size_t set_batch_sync_threads(size_t threads)
{
  return batch_sync_threads.exchange(threads < 1 ? 1 : threads);
}

fsync_t set_fsync(fsync_t function)
{
  return the_fsync.exchange(function ? function : &::fsync);
}

} // namespace detail
} // namespace vez::file
