#include <platform/file_sync.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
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
// no descriptor stays open.
TEST_F(FileSyncBatch, ReportsTheFirstFailureInTheOrderAdded)
{
  size_t const descriptors = open_descriptors();
  {
    vez::file::batch_t batch;
    for(int index = 0; index != 40; ++index)
    {
      std::string const name = "a/" + std::to_string(index);
      if(index == 17 || index == 31)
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
    EXPECT_EQ(failed, dir + "/a/17");
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(syncs.size(), size_t(39)); // 38 files and their folder
  EXPECT_EQ(syncs.count(dir + "/a/17"), size_t(0));
  EXPECT_EQ(syncs.count(dir + "/a/31"), size_t(0));
  EXPECT_EQ(syncs[dir + "/a"], 1);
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
