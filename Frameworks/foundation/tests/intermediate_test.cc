#include "file_test_support.h"

#include <foundation/intermediate.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <test_support/log_capture.h>

#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using ks::test::read_file;
using ks::test::write_file;
using ks::test::lexists;

// The names come in whatever order the folder gives them. Callers look at the size or compare with
// a list of one name, so nothing is sorted here; a comparison with several names would need it.
std::vector<std::string> names_in(std::string const& folder)
{
  std::vector<std::string> names;
  for(dirent const* entry : path::entries(folder))
    names.push_back(entry->d_name);
  return names;
}

// A short write counts as failure, since there is no loop to send the rest. The descriptor stays
// open, because closing it is the intermediate file's part.
bool write_through(int fd, std::string const& text)
{
  return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
}

class Intermediate : public ::testing::Test {
protected:
  std::string temporary_folder() const { return path::normalize(path::temp()); }

  ks::test::temp_home_t home; // a temporary folder of this test's own
  ks::test::scratch_t dir;
};

TEST_F(Intermediate, NewFileInAMissingFolderIsWrittenInPlace)
{
  std::string const target = dir / "new/folder/file.txt";
  path::intermediate_t file(target, path::atomic_t::temporary_rename, 0640);
  // Checked before open(), so it is the constructor that has to create both missing levels.
  EXPECT_TRUE(path::is_directory(dir / "new/folder"));

  int const fd = file.open();
  ASSERT_NE(fd, -1);
  EXPECT_TRUE(lexists(target)); // no detour for a file nobody can be reading yet
  ASSERT_TRUE(write_through(fd, "fresh"));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(target), "fresh");
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 077 the requested 0640 would come out as 0600.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ks::test::mode_of(target), 0640u & ~mask);
  EXPECT_EQ(names_in(dir / "new/folder"), std::vector<std::string>{ "file.txt" });
}

TEST_F(Intermediate, ExistingFileGoesThroughTheTemporaryFolder)
{
  // A rename cannot cross volumes, so the detour through the temporary folder is only expected
  // when both folders are on the same device.
  if(ks::test::device_of(temporary_folder()) != ks::test::device_of(dir.path))
    GTEST_SKIP() << "the temporary folder is on another volume";

  std::string const target = dir / "file.txt";
  write_file(target, "old");
  ino_t const old_inode = ks::test::inode_of(target);

  path::intermediate_t file(target, path::atomic_t::temporary_rename, 0664);
  int const fd = file.open();
  ASSERT_NE(fd, -1);
  std::vector<std::string> const during = names_in(temporary_folder());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_NE(during[0].find("_atomic_save."), std::string::npos) << during[0];
  ASSERT_TRUE(write_through(fd, "new"));
  EXPECT_EQ(read_file(target), "old"); // nothing shows before the commit
  ASSERT_TRUE(file.close());

  EXPECT_EQ(read_file(target), "new");
  // Old and new file exist side by side until the commit, so their inode numbers cannot coincide
  // and a difference proves a replacement.
  EXPECT_NE(ks::test::inode_of(target), old_inode);
  EXPECT_TRUE(names_in(temporary_folder()).empty());
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{ "file.txt" });
}

TEST_F(Intermediate, ExistingFileOnAnotherVolumeUsesATildeFile)
{
  ks::test::other_volume_t other;
  if(other.path.empty() || ks::test::device_of(temporary_folder()) == ks::test::device_of(other.path))
    GTEST_SKIP() << "no volume apart from the temporary folder";

  std::string const target = other / "file.txt";
  write_file(target, "old");
  path::intermediate_t file(target, path::atomic_t::temporary_rename, 0664);
  int const fd = file.open();
  ASSERT_NE(fd, -1);
  EXPECT_TRUE(lexists(target + "~"));
  ASSERT_TRUE(write_through(fd, "new"));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(lexists(target + "~"));
}

// When the folder cannot take a temporary file and the temporary folder is on
// another volume, the new contents are copied over the old file at the end.
TEST_F(Intermediate, ReadOnlyFolderOnAnotherVolumeIsWrittenByCopy)
{
  ks::test::other_volume_t other;
  if(other.path.empty() || ks::test::device_of(temporary_folder()) == ks::test::device_of(other.path))
    GTEST_SKIP() << "no volume apart from the temporary folder";

  std::string const target = other / "locked/file.txt";
  ASSERT_EQ(::mkdir((other / "locked").c_str(), 0755), 0);
  write_file(target, "old");
  // Without write permission on the folder no tilde file can be created in it, while file.txt
  // itself can still be opened for writing. The mode is put back at the end of the test.
  ASSERT_EQ(::chmod((other / "locked").c_str(), 0555), 0);

  bool committed = false;
  std::string error;
  // A process that may override permissions would ignore the 0555, so opening, writing and
  // committing all happen inside this call.
  ks::test::without_permission_override([&]{
    path::intermediate_t file(target, path::atomic_t::temporary_rename, 0664);
    int const fd = file.open(&error);
    // Stops at the first step that fails, so close() is not tried without a descriptor and
    // committed stays false.
    committed = fd != -1 && write_through(fd, "new") && file.close(&error);
  });
  EXPECT_TRUE(committed) << error;
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(names_in(temporary_folder()).empty());
  ::chmod((other / "locked").c_str(), 0755);
}

TEST_F(Intermediate, ReplacementKeepsTheOldFilesMetadata)
{
  std::string const target = dir / "file.txt";
  write_file(target, "old");
  // Differs from the 0664 handed to the constructor below, so finding 0604 afterwards shows that
  // the old file's mode won over the requested one.
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.tag", "blue", 4, 0), 0);
  // Puts the old file's times far in the past. If they were carried over like the mode and the
  // attribute, the modification time would fall below the one noted in before.
  struct timespec const long_ago[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), long_ago, 0), 0);
  time_t const before = ::time(nullptr);

  path::intermediate_t file(target, path::atomic_t::temporary_rename, 0664);
  int const fd = file.open();
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(write_through(fd, "new"));
  ASSERT_TRUE(file.close());

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(ks::test::mode_of(target), 0604u);
  // The attribute is stored as 4 bytes without a terminator; the zeroed buffer supplies one for
  // the string comparison.
  char tag[8] = { };
  EXPECT_EQ(::getxattr(target.c_str(), "user.tag", tag, sizeof(tag)), 4);
  EXPECT_STREQ(tag, "blue");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
}

TEST_F(Intermediate, LinkAtTheDestinationIsFollowed)
{
  write_file(dir / "real.txt", "old");
  ASSERT_EQ(::symlink("real.txt", (dir / "link.txt").c_str()), 0);

  path::intermediate_t file(dir / "link.txt", path::atomic_t::temporary_rename, 0664);
  int const fd = file.open();
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(write_through(fd, "new"));
  ASSERT_TRUE(file.close());

  EXPECT_EQ(read_file(dir / "real.txt"), "new");
  char target[32] = { };
  // Fails with -1 if the link was replaced by a regular file. readlink adds no terminator, so the
  // last byte of the zeroed buffer is held back for it.
  ASSERT_GT(::readlink((dir / "link.txt").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "real.txt");
}

TEST_F(Intermediate, FailedCloseLeavesTheDestination)
{
  std::string const target = dir / "file.txt";
  write_file(target, "old");
  {
    path::intermediate_t file(target, path::atomic_t::temporary_rename, 0664);
    int const fd = file.open();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(write_through(fd, "half"));
    ::close(fd); // the descriptor is gone when the intermediate file closes it
    // Nothing may open a descriptor between the two closes: it could get the same number, and the
    // sync would then succeed on the wrong file.
    std::string error;
    EXPECT_FALSE(file.close(&error));
    // The sync before the commit is the first to find the descriptor gone.
    EXPECT_EQ(error.substr(0, 7), "fsync(\"") << error;
    EXPECT_NE(error.find("Bad file descriptor"), std::string::npos) << error;
  }
  // Looked at after the scope has ended, so the destructor has run as well as the failed close().
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(names_in(temporary_folder()).empty());
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{ "file.txt" });
}

TEST_F(Intermediate, AbandonedWritesLeaveNothingBehind)
{
  std::string const target = dir / "file.txt";
  write_file(target, "old");
  // The two choices keep their unfinished contents in different places, the temporary folder and a
  // folder beside the target, so both places are checked for leftovers below.
  for(auto choice : { path::atomic_t::temporary_rename, path::atomic_t::always_replace })
  {
    path::intermediate_t file(target, choice, 0664);
    int const fd = file.open();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(write_through(fd, "unfinished"));
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(names_in(temporary_folder()).empty());
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{ "file.txt" });

  { // a new file that was never finished does not appear either
    path::intermediate_t file(dir / "new.txt", path::atomic_t::temporary_rename, 0664);
    // A new file is created under its final name by open(), so leaving the scope without close()
    // has to remove it again.
    ASSERT_NE(file.open(), -1);
  }
  EXPECT_FALSE(lexists(dir / "new.txt"));
}

TEST_F(Intermediate, ChoiceDecidesBetweenReplacingAndWritingInPlace)
{
  std::string const target = dir / "file.txt";
  // Whether the scratch folder is on an internal volume depends on the machine, so the expectation
  // for replace_off_internal is worked out here instead of being fixed.
  bool const internal = path::is_internal(dir.path);
  // The last row passes a bare number as the choice and expects it to write in place.
  struct { path::atomic_t choice; bool replaced; } const cases[] = {
    { path::atomic_t::always_replace, true },
    { path::atomic_t::replace_off_internal, !internal },
    { path::atomic_t::replace_off_local, false },
    { path::atomic_t::in_place, false },
    { static_cast<path::atomic_t>(9), false },
  };
  for(auto const& c : cases)
  {
    write_file(target, "old");
    // Differs from the 0664 passed below, so the old mode has to survive both a replacement and a
    // write in place.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // Read anew in each round, because an earlier round may have put another file at this path.
    ino_t const old_inode = ks::test::inode_of(target);

    {
      path::intermediate_t file(target, c.choice, 0664);
      int const fd = file.open();
      ASSERT_NE(fd, -1);
      if(c.replaced)
      {
        std::vector<std::string> const during = names_in(dir.path);
        EXPECT_EQ(during.size(), 2u); // the file and a replacement folder beside it
      }
      ASSERT_TRUE(write_through(fd, "new"));
      ASSERT_TRUE(file.close());
    }

    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(ks::test::inode_of(target) != old_inode, c.replaced) << int(c.choice);
    EXPECT_EQ(ks::test::mode_of(target), 0600u) << int(c.choice);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{ "file.txt" }) << int(c.choice);
  }
}

TEST_F(Intermediate, NewFilesOfTheOtherChoicesAreWrittenInPlace)
{
  path::intermediate_t file(dir / "new.txt", path::atomic_t::always_replace, 0600);
  int const fd = file.open();
  ASSERT_NE(fd, -1);
  // With no old file to replace, even always_replace makes no folder beside the target: the new
  // file is there alone under its own name.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{ "new.txt" });
  ASSERT_TRUE(write_through(fd, "x"));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(dir / "new.txt"), "x");
}

TEST_F(Intermediate, OpenFailuresExplainThemselves)
{
  std::string error;
  // The missing folder is not created for in_place, unlike for temporary_rename in the first test,
  // so open() fails and passes on the system's reason.
  path::intermediate_t missing(dir / "no/folder.txt", path::atomic_t::in_place, 0664);
  EXPECT_EQ(missing.open(&error), -1);
  EXPECT_EQ(error, "open(\"" + (dir / "no/folder.txt") + "\"): No such file or directory");

  std::string const locked = dir / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  write_file(locked + "/file.txt", "old");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  ks::test::log_capture_t log;
  // Starts at a value other than -1, so the failure seen below must come from open().
  int fd = 0;
  ks::test::without_permission_override([&]{
    path::intermediate_t file(locked + "/file.txt", path::atomic_t::always_replace, 0664);
    fd = file.open(&error);
  });
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, "Failed to obtain replacement directory for file.txt: Permission denied");
  // The returned message gives just the file's name, so the log entry is the one checked for the
  // full path.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find(locked + "/file.txt"), std::string::npos) << log.errors()[0];
  EXPECT_EQ(read_file(locked + "/file.txt"), "old");
  ::chmod(locked.c_str(), 0755);
}

} // namespace
