#include <platform/file_sync.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::map<std::string, int>* seen = nullptr;

void count_sync(std::string const& path)
{
  if(seen)
    ++(*seen)[path];
}

size_t open_descriptors()
{
  size_t count = 0;
  if(DIR* dir = ::opendir("/proc/self/fd"))
  {
    while(::readdir(dir))
      ++count;
    ::closedir(dir);
  }
  return count;
}

// How many descriptors the process's table holds before it has to grow.
size_t descriptor_table_size()
{
  FILE* const status = std::fopen("/proc/self/status", "r");
  if(!status)
    return 0;
  char line[256];
  size_t size = 0;
  while(std::fgets(line, sizeof line, status))
  {
    if(std::sscanf(line, "FDSize: %zu", &size) == 1)
      break;
  }
  std::fclose(status);
  return size;
}

class FileSyncBatch : public ::testing::Test {
protected:
  FileSyncBatch() : dir(ks::test::make_temp_dir("ks-sync"))
  {
    ::mkdir((dir + "/a").c_str(), 0700);
    ::mkdir((dir + "/b").c_str(), 0700);
    seen = &syncs;
    vez::file::detail::set_sync_observer(&count_sync);
  }
  ~FileSyncBatch() override
  {
    vez::file::detail::set_sync_observer(nullptr);
    seen = nullptr;
    ks::test::remove_tree(dir);
  }

  // A new file, written and still open, as a save hands it over.
  int written(std::string const& name)
  {
    int const fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, name.data(), name.size()), ssize_t(name.size()));
    return fd;
  }

  std::string dir;
  std::map<std::string, int> syncs;
};

} // namespace

// Every file once, then each folder once, whether the batch held the files
// to the end or had to sync them in groups; nothing stays open.
TEST_F(FileSyncBatch, SyncsEachFileAndEachFolderOnce)
{
  for(size_t const limit : { size_t(256), size_t(2) })
  {
    SCOPED_TRACE("files held: " + std::to_string(limit));
    size_t const previous = vez::file::detail::set_batch_hold_limit(limit);
    syncs.clear();
    size_t const descriptors = open_descriptors();
    {
      vez::file::batch_t batch;
      for(char const* name : { "a/1", "a/2", "a/3", "b/1", "b/2" })
        batch.add(written(name), dir + "/" + name);
      ::close(written("a/earlier"));
      EXPECT_TRUE(batch.add(dir + "/a/earlier"));
      std::string failed = "untouched";
      EXPECT_TRUE(batch.sync(&failed));
      EXPECT_EQ(failed, "");
    }
    vez::file::detail::set_batch_hold_limit(previous);
    EXPECT_EQ(open_descriptors(), descriptors);
    std::map<std::string, int> const expected = {
      { dir + "/a/1", 1 }, { dir + "/a/2", 1 }, { dir + "/a/3", 1 }, { dir + "/a/earlier", 1 },
      { dir + "/b/1", 1 }, { dir + "/b/2", 1 }, { dir + "/a", 1 }, { dir + "/b", 1 },
    };
    EXPECT_EQ(syncs, expected);
  }
}

TEST_F(FileSyncBatch, AFileThatCannotBeOpenedIsLeftToTheCaller)
{
  vez::file::batch_t batch;
  errno = 0;
  EXPECT_FALSE(batch.add(dir + "/a/missing"));
  EXPECT_EQ(errno, ENOENT);
  batch.add(written("a/1"), dir + "/a/1");
  EXPECT_TRUE(batch.sync());
  // A batch can be used again.
  EXPECT_TRUE(batch.sync());
  EXPECT_EQ(syncs[dir + "/a/1"], 1);
}

namespace {

// A stand-in for fsync that holds each call until `overlap_wanted` calls are
// in at once (or until a deadline, so that calls made one after another fail
// the test instead of hanging it), and notes the most that were.
std::atomic<int> in_flight{0};
std::atomic<int> most_in_flight{0};
std::atomic<int> overlap_wanted{0};
std::atomic<int64_t> overlap_deadline_ns{0};

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int overlapping_fsync(int fd)
{
  int const now = ++in_flight;
  int seen = most_in_flight.load();
  while(now > seen && !most_in_flight.compare_exchange_weak(seen, now))
  {
  }
  while(most_in_flight.load() < overlap_wanted.load() && now_ns() < overlap_deadline_ns.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int const result = ::fsync(fd);
  --in_flight;
  return result;
}

} // namespace

// The fsyncs of a group are in flight together, not one after another; what
// the caller learns is the same: every file and folder synced once, in the
// order the files were added.
TEST_F(FileSyncBatch, IssuesTheFsyncsOfAGroupTogether)
{
  size_t const previous_threads = vez::file::detail::set_batch_sync_threads(4);
  overlap_wanted = 4;
  in_flight = 0;
  most_in_flight = 0;
  overlap_deadline_ns = now_ns() + int64_t(20) * 1000000000;
  vez::file::detail::fsync_t const previous_fsync = vez::file::detail::set_fsync(&overlapping_fsync);
  std::vector<std::string> order;
  static std::vector<std::string>* told = nullptr;
  told = &order;
  vez::file::detail::set_sync_observer([](std::string const& path) { told->push_back(path); });
  {
    vez::file::batch_t batch;
    for(char const* name : { "a/1", "a/2", "a/3", "a/4", "b/1", "b/2", "b/3", "b/4" })
      batch.add(written(name), dir + "/" + name);
    EXPECT_TRUE(batch.sync());
  }
  vez::file::detail::set_sync_observer(&count_sync);
  vez::file::detail::set_fsync(previous_fsync);
  vez::file::detail::set_batch_sync_threads(previous_threads);
  told = nullptr;
  EXPECT_EQ(most_in_flight.load(), 4);
  std::vector<std::string> const expected = { dir + "/a/1", dir + "/a/2", dir + "/a/3", dir + "/a/4", dir + "/b/1", dir + "/b/2",
    dir + "/b/3", dir + "/b/4", dir + "/a", dir + "/b" };
  EXPECT_EQ(order, expected);
}

// A file whose fsync fails among many synced at once is the one reported,
// even when a later one fails too; the others are synced all the same and
// no descriptor stays open. A group large enough for one syncfs (which
// would succeed for all) still checks and reports each file, even when the
// first descriptor is one that cannot sync.
TEST_F(FileSyncBatch, ReportsTheFirstFailureInTheOrderAdded)
{
  struct case_t {
    int files;
    std::vector<int> failing;
  };
  for(case_t const& c : { case_t{ 40, { 17, 31 } }, case_t{ 300, { 0, 150, 299 } } })
  {
    SCOPED_TRACE("files: " + std::to_string(c.files));
    size_t const previous = vez::file::detail::set_batch_hold_limit(1024);
    syncs.clear();
    std::string const folder = "a" + std::to_string(c.files);
    ::mkdir((dir + "/" + folder).c_str(), 0700);
    size_t const descriptors = open_descriptors();
    {
      vez::file::batch_t batch;
      for(int index = 0; index != c.files; ++index)
      {
        std::string const name = folder + "/" + std::to_string(index);
        if(std::count(c.failing.begin(), c.failing.end(), index))
        {
          // A descriptor that names the file but cannot be synced (EBADF).
          ::close(written(name));
          batch.add(::open((dir + "/" + name).c_str(), O_PATH | O_CLOEXEC), dir + "/" + name);
          continue;
        }
        batch.add(written(name), dir + "/" + name);
      }
      std::string failed;
      errno = 0;
      EXPECT_FALSE(batch.sync(&failed));
      EXPECT_EQ(errno, EBADF);
      EXPECT_EQ(failed, dir + "/" + folder + "/" + std::to_string(c.failing.front()));
    }
    vez::file::detail::set_batch_hold_limit(previous);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(syncs.size(), c.files - c.failing.size() + 1); // the files and their folder
    for(int index : c.failing)
      EXPECT_EQ(syncs.count(dir + "/" + folder + "/" + std::to_string(index)), size_t(0)) << index;
    EXPECT_EQ(syncs[dir + "/" + folder], 1);
  }
}

// A batch holds no more descriptors than a quarter of the process's limit,
// whatever that is: holding 4,096 under a limit that leaves 64 free would
// fail the caller's own opens (a save's next file). The first batch raised
// the soft limit as far as the hard limit allows, up to 16,384.
// Grown one doubling at a time, the table would make every thread that opens
// a file wait while a save's writers take thousands of descriptors.
TEST_F(FileSyncBatch, TheFirstBatchGrowsTheDescriptorTablePastWhatBatchesHold)
{
  { vez::file::batch_t first; }
  EXPECT_GT(descriptor_table_size(), size_t(1024));
}

TEST_F(FileSyncBatch, HoldsNoMoreDescriptorsThanTheLimitLeavesFree)
{
  { vez::file::batch_t first; }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_GE(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384));

  rlimit const lowered{ rlim_t(open_descriptors() + 64), limit.rlim_max };
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  bool all_opened = true;
  {
    vez::file::batch_t batch;
    for(int index = 0; index != 300; ++index)
    {
      std::string const name = "a/" + std::to_string(index);
      int const fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if(fd == -1)
      {
        all_opened = false;
        break;
      }
      batch.add(fd, dir + "/" + name);
    }
    EXPECT_TRUE(batch.sync());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_TRUE(all_opened);
  EXPECT_EQ(syncs.size(), size_t(301));
}

namespace {

// A stand-in for fsync that waits (up to a deadline) until the caller has
// added a file after the group, and notes whether it saw that.
std::atomic<bool> added_after_group{false};
std::atomic<bool> synced_while_adding{false};

int fsync_waiting_for_the_caller(int fd)
{
  while(!added_after_group.load() && now_ns() < overlap_deadline_ns.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if(added_after_group.load())
    synced_while_adding = true;
  return ::fsync(fd);
}

} // namespace

// A full group is synced while the caller goes on writing, not before the
// add that filled it returns; `sync` still waits for it.
TEST_F(FileSyncBatch, SyncsAFullGroupWhileTheCallerAddsMore)
{
  size_t const previous_limit = vez::file::detail::set_batch_hold_limit(4);
  added_after_group = false;
  synced_while_adding = false;
  overlap_deadline_ns = now_ns() + int64_t(20) * 1000000000;
  vez::file::detail::fsync_t const previous_fsync = vez::file::detail::set_fsync(&fsync_waiting_for_the_caller);
  {
    vez::file::batch_t batch;
    batch.add(written("a/1"), dir + "/a/1");
    batch.add(written("a/2"), dir + "/a/2"); // a group of two: half the limit
    batch.add(written("a/3"), dir + "/a/3");
    added_after_group = true;
    EXPECT_TRUE(batch.sync());
  }
  vez::file::detail::set_fsync(previous_fsync);
  vez::file::detail::set_batch_hold_limit(previous_limit);
  EXPECT_TRUE(synced_while_adding.load());
  std::map<std::string, int> const expected = { { dir + "/a/1", 1 }, { dir + "/a/2", 1 }, { dir + "/a/3", 1 }, { dir + "/a", 1 } };
  EXPECT_EQ(syncs, expected);
}

namespace {

// The devices and inodes the batch fsynced.
std::mutex fsynced_lock;
std::set<std::pair<dev_t, ino_t>>* fsynced = nullptr;

int noting_fsync(int fd)
{
  struct stat file{};
  if(::fstat(fd, &file) == 0)
  {
    std::lock_guard<std::mutex> const hold(fsynced_lock);
    fsynced->emplace(file.st_dev, file.st_ino);
  }
  return ::fsync(fd);
}

// Notes every inode the batches fsync while it lives, with groups of up to
// 1,024 files held open (the large groups that get their syncfs).
struct noting_fsyncs_t {
  std::set<std::pair<dev_t, ino_t>> noted;
  size_t const previous_limit = vez::file::detail::set_batch_hold_limit(1024);
  vez::file::detail::fsync_t const previous_fsync = vez::file::detail::set_fsync(&noting_fsync);
  noting_fsyncs_t() { fsynced = &noted; }
  ~noting_fsyncs_t()
  {
    vez::file::detail::set_fsync(previous_fsync);
    vez::file::detail::set_batch_hold_limit(previous_limit);
    fsynced = nullptr;
  }
};

} // namespace

// A large group's syncfs writes out one volume: the group's files on another
// volume are each fsynced all the same, whatever the first volume's syncfs
// promises, and every file and folder of both is reported synced once.
TEST_F(FileSyncBatch, FilesOnAnotherVolumeThanTheSyncedOneKeepTheirFsyncs)
{
  std::string const other = ks::test::make_memory_temp_dir("ks-sync-other");
  struct stat here{}, there{};
  ASSERT_EQ(::stat(dir.c_str(), &here), 0);
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  if(here.st_dev == there.st_dev)
  {
    ks::test::remove_tree(other);
    GTEST_SKIP() << "no second volume for temporary files";
  }
  noting_fsyncs_t fsyncs;
  std::vector<std::pair<dev_t, ino_t>> elsewhere;
  {
    vez::file::batch_t batch;
    for(int index = 0; index != 300; ++index)
    {
      std::string const name = "a/" + std::to_string(index);
      batch.add(written(name), dir + "/" + name);
      if(index % 30 == 0)
      {
        std::string const path = other + "/" + std::to_string(index);
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        struct stat file{};
        ASSERT_EQ(::fstat(fd, &file), 0);
        elsewhere.emplace_back(file.st_dev, file.st_ino);
        batch.add(fd, path);
      }
    }
    EXPECT_TRUE(batch.sync());
  }
  for(auto const& file : elsewhere)
    EXPECT_EQ(fsyncs.noted.count(file), size_t(1)) << "inode " << file.second;
  EXPECT_EQ(syncs.size(), size_t(300 + 10 + 2)); // the files, "a" and the other folder
  for(auto const& [path, count] : syncs)
    EXPECT_EQ(count, 1) << path;
  ks::test::remove_tree(other);
}

// However many folders a batch's files are in, each folder is fsynced: a
// large group of folders has its syncfs too, but a folder's entries are not
// its own pages, and on ext4 without a journal only a later flush puts what
// that syncfs wrote on the disk.
TEST_F(FileSyncBatch, FoldersAreFsyncedHoweverManyThereAre)
{
  noting_fsyncs_t fsyncs;
  std::vector<std::pair<dev_t, ino_t>> folders;
  {
    vez::file::batch_t batch;
    for(int index = 0; index != 300; ++index)
    {
      std::string const folder = "f" + std::to_string(index);
      ASSERT_EQ(::mkdir((dir + "/" + folder).c_str(), 0700), 0);
      struct stat made{};
      ASSERT_EQ(::stat((dir + "/" + folder).c_str(), &made), 0);
      folders.emplace_back(made.st_dev, made.st_ino);
      batch.add(written(folder + "/m"), dir + "/" + folder + "/m");
    }
    EXPECT_TRUE(batch.sync());
  }
  for(auto const& folder : folders)
    EXPECT_EQ(fsyncs.noted.count(folder), size_t(1)) << "inode " << folder.second;
  EXPECT_EQ(syncs.size(), size_t(600));
}
