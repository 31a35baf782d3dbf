#include "file_sync.h"
#include "concurrent_for.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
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

// A file or folder opened only to be synced.
int open_to_sync(std::string const& path)
{
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

std::atomic<detail::sync_observer_t> the_observer{nullptr};
std::atomic<detail::fsync_t> the_fsync{&::fsync};
// 0: follow the descriptor limit (hold_limit).
std::atomic<size_t> batch_hold_limit{0};
std::atomic<size_t> batch_sync_threads{32};

// Groups this large are written out with one syncfs before their fsyncs.
constexpr size_t head_start_group = 256;
// The soft limit of open descriptors the first batch asks for, and the most
// a batch holds: a quarter of the limit, the rest left to everyone else.
constexpr rlim_t wanted_descriptors = 16384;
constexpr size_t most_held = 4096;

// The soft limit is a default for programs that pass descriptors to
// select(), whose sets end at 1024; nothing in this program does, so the
// first batch raises it as far as the hard limit allows.
void raise_descriptor_limit()
{
  rlimit limit{};
  if(::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted_descriptors)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted_descriptors : std::min(limit.rlim_max, wanted_descriptors);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

size_t hold_limit()
{
  if(size_t const set = batch_hold_limit.load())
    return set;
  rlimit limit{};
  if(::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 256;
  rlim_t const quarter = limit.rlim_cur == RLIM_INFINITY ? most_held : limit.rlim_cur / 4;
  return std::clamp<size_t>(size_t(quarter), 2, most_held);
}

// The process's table of descriptors grows by doubling as higher numbers are
// taken, and in a process with threads every doubling waits for the system
// to know no thread still reads the old table, while each thread opening a
// file meanwhile waits too: the first saves of an import, writing thousands
// of files from several threads, stalled for tens of milliseconds several
// times. Taking a number as high as the batches will reach, and giving it
// back, grows the table once; it never shrinks.
void grow_descriptor_table()
{
  rlimit limit{};
  if(::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2)
    return;
  // Beside a batch's files, the process's own (the markers, the columns being
  // prepared, the interface's).
  constexpr size_t others = 1024;
  rlim_t const wanted = rlim_t(hold_limit() + others);
  rlim_t const highest = limit.rlim_cur == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_cur - 1);
  int const any = ::open("/", O_PATH | O_CLOEXEC);
  if(any == -1)
    return;
  int const fd = ::fcntl(any, F_DUPFD_CLOEXEC, int(highest));
  if(fd != -1)
    ::close(fd);
  ::close(any);
}

void prepare_descriptors()
{
  static std::once_flag once;
  std::call_once(once, [] {
    raise_descriptor_limit();
    grow_descriptor_table();
  });
}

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

// File systems whose syncfs puts every file of the volume on the disk as
// each file's fsync would: they commit their journal or log (ext4, xfs) or
// their transaction (btrfs) behind a flush of the disk's cache, after the
// files' data was written out. ext2, and ext4 without a journal, share the
// magic number and flush only before their last metadata writes; for them
// the fsyncs of the folders, which every batch issues after its files, are
// the flush that follows. FUSE, stacked and network file systems need not
// pass a syncfs on, so their files keep their fsyncs.
bool syncfs_covers_files(int fd)
{
  struct statfs volume{};
  if(::fstatfs(fd, &volume) != 0)
    return false;
  switch(volume.f_type)
  {
  case EXT4_SUPER_MAGIC:
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

// Before Linux 5.17 syncfs dropped the file system's own failure to commit
// (an aborted journal) and reported success.
bool syncfs_reports_failures()
{
  static bool const reports = [] {
    utsname system{};
    unsigned major = 0, minor = 0;
    if(::uname(&system) != 0 || std::sscanf(system.release, "%u.%u", &major, &minor) != 2)
      return false;
    return major > 5 || (major == 5 && minor >= 17);
  }();
  return reports;
}

// Has the file system write out everything it holds for the files of a
// large group at once: alone, each fsync of a new file writes its inode's
// block and its folder's blocks one after another, and those blocks are
// shared, so the fsyncs wait for each other. The volume is returned when the
// syncfs succeeded and left its files on the disk (syncfs_covers_files);
// otherwise it was only a head start and each file is fsynced after it.
// Its cost is that it writes out other programs' files of the same volume
// too, which is why small groups (an IMAP sync's saves of 200 messages) go
// without.
std::optional<dev_t> write_out_together(std::vector<std::pair<int, std::string>> const& items)
{
  // A descriptor that cannot sync (EBADF: opened only to name the file)
  // passes the syncfs to the next one; any other outcome ends it.
  for(auto const& [fd, path] : items)
  {
    if(fd == -1)
      continue;
    if(::syncfs(fd) == 0)
    {
      struct stat file{};
      if(syncfs_reports_failures() && syncfs_covers_files(fd) && ::fstat(fd, &file) == 0)
        return file.st_dev;
      return std::nullopt;
    }
    if(errno != EBADF)
      return std::nullopt;
  }
  return std::nullopt;
}

// 0 when a file the syncfs of its volume wrote out had no write error since
// its descriptor was opened, else the error: what its fsync would report,
// without another flush of the disk's cache for each file. Waiting for the
// file's writing-out reads and clears the error the system kept for it.
// A folder among the files is fsynced all the same (see fsync_all).
int written_out_error(int fd, dev_t volume)
{
  struct stat file{};
  if(::fstat(fd, &file) != 0)
    return errno;
  if(file.st_dev != volume || !S_ISREG(file.st_mode))
    return fsync_error(fd);
  unsigned const wait_for_all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if(::sync_file_range(fd, 0, 0, wait_for_all) == 0)
    return 0;
  return errno;
}

// Every descriptor of `items` synced, on up to batch_sync_threads threads at
// once; an item whose descriptor is -1 failed before and keeps its error.
// Folders (`files` false) are always fsynced: their entries are not their own
// pages, and their fsyncs are the flush that ext4 without a journal needs
// after the syncfs of their files.
void fsync_all(std::vector<std::pair<int, std::string>> const& items, std::vector<int>& errors, bool files)
{
  errors.resize(items.size(), 0);
  // A large group's syncfs writes every item out first; only files are then
  // checked instead of fsynced.
  std::optional<dev_t> const volume = items.size() >= head_start_group ? write_out_together(items) : std::nullopt;
  std::optional<dev_t> const written_out = files ? volume : std::nullopt;
  // Checking a written-out file waits for nothing, so threads would only cost.
  concurrent_for(items.size(), written_out ? 1 : batch_sync_threads.load(), [&](size_t index) {
    int const fd = items[index].first;
    if(fd != -1)
      errors[index] = written_out ? written_out_error(fd, *written_out) : fsync_error(fd);
  });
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
  int const fd = open_to_sync(path);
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

// A group of held files whose fsyncs run on a thread of their own while the
// caller writes the next files.
struct batch_t::group_t {
  std::vector<std::pair<int, std::string>> items;
  std::vector<int> errors;
  std::thread thread;
};

batch_t::batch_t()
{
  prepare_descriptors();
  _hold_limit = hold_limit();
}

batch_t::~batch_t()
{
  // Never synced: the descriptors are closed, nothing is told.
  if(_in_flight)
  {
    if(_in_flight->thread.joinable())
      _in_flight->thread.join();
    for(auto const& [fd, path] : _in_flight->items)
      ::close(fd);
  }
  for(auto const& [fd, path] : _held)
    ::close(fd);
}

void batch_t::add(int fd, std::string const& path)
{
  _held.emplace_back(fd, path);
  // Half the descriptors are the group in flight, half the one filling up.
  if(_held.size() >= std::max<size_t>(1, _hold_limit / 2))
    start_group();
}

bool batch_t::add(std::string const& path)
{
  int const fd = open_to_sync(path);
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

void batch_t::settle(std::vector<std::pair<int, std::string>> const& items, std::vector<int> const& errors, bool files)
{
  // Told and failed in the order given, whichever thread finished first.
  for(size_t index = 0; index != items.size(); ++index)
  {
    auto const& [fd, path] = items[index];
    if(errors[index] == 0)
    {
      tell_observer(path);
      if(files)
        _synced.push_back(path);
    }
    else
    {
      errno = errors[index];
      fail(path);
    }
    if(fd != -1)
      ::close(fd);
  }
}

void batch_t::start_group()
{
  finish_group();
  auto group = std::make_unique<group_t>();
  group->items.swap(_held);
  group_t* const started = group.get();
  try
  {
    started->thread = std::thread([started] { fsync_all(started->items, started->errors, true); });
  }
  catch(std::system_error const&)
  {
    fsync_all(started->items, started->errors, true);
  }
  _in_flight = std::move(group);
}

void batch_t::finish_group()
{
  if(!_in_flight)
    return;
  if(_in_flight->thread.joinable())
    _in_flight->thread.join();
  std::unique_ptr<group_t> const group = std::move(_in_flight);
  settle(group->items, group->errors, true);
}

bool batch_t::sync(std::string* failed)
{
  finish_group();
  {
    std::vector<int> errors;
    fsync_all(_held, errors, true);
    std::vector<std::pair<int, std::string>> const held = std::move(_held);
    _held.clear();
    settle(held, errors, true);
  }

  std::set<std::string> folders;
  for(auto const& path : _synced)
    folders.insert(parent_of(path));
  std::vector<std::pair<int, std::string>> opened;
  std::vector<int> errors;
  for(auto const& folder : folders)
  {
    int const fd = open_to_sync(folder);
    opened.emplace_back(fd, folder);
    errors.push_back(fd == -1 ? errno : 0);
  }
  fsync_all(opened, errors, false);
  settle(opened, errors, false);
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
  return batch_hold_limit.exchange(limit);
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
