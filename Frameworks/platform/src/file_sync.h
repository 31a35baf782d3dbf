#pragma once
// Making changes survive a power loss. A written file is on the disk only
// after fsync; a new name, a rename or an unlink is on the disk only after the
// folder that holds the name is synced as well. Code that relies on a change
// in a later step (crash-safe saving, replacing a file's content) syncs
// before that step.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vez::file {

// Syncs the file, or the folder, at the path. False (with errno) when it
// cannot be opened or synced; file systems that cannot sync (EINVAL) count as
// synced.
bool sync(std::string const& path);
// Syncs an open descriptor of the file at `path`.
bool sync(int fd, std::string const& path);

// Syncs the folder that holds the name: after creating, renaming or removing
// the item there.
bool sync_parent(std::string const& path);

// The same for the folders of several paths, each folder once.
bool sync_parents(std::vector<std::string> const& paths);

// Puts many written files on the disk together, and then the folders that
// hold their names, each folder once: what syncing each file and its folder
// right after writing it does, at a fraction of the cost.
//
// Each file is fsynced on its own, as POSIX promises durability for, on any
// file system, with one exception below. What makes the batch cheap is that
// the fsyncs run together: those of a group, and then those of the folders,
// are issued from up to 32 threads at once while the caller writes the next
// group (the threads wait for the disk, not for a processor: on a disk that
// flushes its cache for every fsync, a save of 10,000 new messages took
// about 0.6 of the time with 32 in flight that it took with 4, and 0.4 of
// the time one after another), and a file system that commits concurrent
// fsyncs together (a journal's group commit, a disk's merged cache flushes)
// pays one commit or flush for many files. A group of 256 files or more gets
// a head start: one syncfs writes all of it out before the fsyncs, which then
// find their files written (10,000 new files of 8 KB in four folders, ext4 on
// a virtio disk: 0.6 s against 0.8-0.95 s for the fsyncs alone in groups of
// 1,000 to 10,000, and 1.1 s in groups of 128). Smaller groups go without,
// because syncfs writes out every other program's files of the volume too.
//
// The exception: on ext4, xfs and btrfs (Linux 5.17 or later, where syncfs
// reports the file system's failure to commit) a successful syncfs has put
// the group's files of its volume on the disk as their fsyncs would, so each
// of them is only checked for its own write error (sync_file_range waits for
// its writing-out and reports it) instead of flushing the disk's cache once
// more per file: on two processors that flush was about a tenth of a save of
// 10,000 new messages. Other file systems (FUSE, stacked, network) need not
// pass a syncfs on and report no write error per file through it, so their
// files keep their fsyncs, as do the group's files on another volume.
//
// A write error of the background writing-out is kept by the system for the
// file's next fsync; the batch keeps each descriptor open until that fsync so
// that the error cannot be dropped with the file's cached pages. It holds a
// quarter of the process's limit of open descriptors at most, and never more
// than 4,096 (the first batch raises the soft limit towards 16,384 where the
// hard limit allows: the soft limit of 1,024 is kept for programs that use
// select(), and none here does, and grows the process's table of descriptors
// to that size at once): whenever half of that is added, the group is
// synced on threads of its own while the caller goes on adding (the group
// before it finished first). `sync` waits for every group; failures and the
// observer below are told on the calling thread, in the order the files were
// added.
class batch_t {
public:
  batch_t();
  ~batch_t();
  batch_t(batch_t const&) = delete;
  batch_t& operator=(batch_t const&) = delete;

  // A file just written through `fd`; the batch takes the descriptor over.
  void add(int fd, std::string const& path);
  // A file written earlier by anyone; false (errno set) when it cannot be
  // opened, e.g. because it does not exist (ENOENT).
  bool add(std::string const& path);

  // Syncs every file added since the last sync, then their folders. False
  // when any of them failed, with errno and the path of the first failure
  // in `failed` when given; the others are synced all the same.
  bool sync(std::string* failed = nullptr);

private:
  struct group_t;

  void start_group();
  void finish_group();
  // Tells the results of fsyncs in order and closes the descriptors;
  // synced `files` count for the folders to sync.
  void settle(std::vector<std::pair<int, std::string>> const& items, std::vector<int> const& errors, bool files);
  void fail(std::string const& path);

  size_t _hold_limit = 0;
  std::vector<std::pair<int, std::string>> _held;
  std::unique_ptr<group_t> _in_flight;
  std::vector<std::string> _synced;
  std::string _failed;
  int _error = 0;
};

namespace detail {
// Told the path of every successful sync (tests check what is on the disk
// at each step of a save); null removes it. Returns the previous observer.
using sync_observer_t = void (*)(std::string const& path);
sync_observer_t set_sync_observer(sync_observer_t observer);

// How many descriptors a batch made after the call holds at most, half of
// them in the group being synced (tests make the groups small); 0 follows
// the descriptor limit, as above. Returns the previous setting.
size_t set_batch_hold_limit(size_t limit);

// How many threads a batch issues its fsyncs from at once (1: one after
// the other); returns the previous count.
size_t set_batch_sync_threads(size_t threads);

// The call a batch syncs a descriptor with (tests watch how the calls
// overlap); null restores fsync. Returns the previous one.
using fsync_t = int (*)(int fd);
fsync_t set_fsync(fsync_t function);
} // namespace detail

} // namespace vez::file
