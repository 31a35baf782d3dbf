#include <platform/file_sync.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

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
