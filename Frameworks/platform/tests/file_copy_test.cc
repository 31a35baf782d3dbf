/*
 * Copies, moves and swaps real files, links and folders in a temporary directory that the fixture
 * makes for each test and removes afterwards. What arrived is checked with separate system calls
 * rather than through the tested library. Where a failure is expected, errno is cleared first, so
 * that a stale value cannot pass for the right one. The directory must be on a file system that
 * supports user extended attributes.
 */
#include <platform/file_copy.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

void write_file(std::string const& path, std::string const& content)
{
  // The temporary stream is closed at the end of the statement, so the content has been handed to
  // the system before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string attribute(std::string const& path, char const* name)
{
  char buffer[64];
  ssize_t const len = ::getxattr(path.c_str(), name, buffer, sizeof(buffer));
  // getxattr adds no terminator, so the length sets the end of the string. Any failure, including
  // a value longer than the buffer, comes back as "(none)".
  return len < 0 ? "(none)" : std::string(buffer, len);
}

class FileCopy : public ::testing::Test {
protected:
  FileCopy() : dir(ks::test::make_temp_dir("ks-copy")) { }
  ~FileCopy() override { ks::test::remove_tree(dir); }
  std::string at(std::string const& name) const { return dir + "/" + name; }
  std::string dir;
};

TEST_F(FileCopy, FlagsChooseWhatIsCopied)
{
  std::string big(300000, '\0');
  // The pattern wraps every 256 bytes and includes zero bytes, so a copy that stops at a zero or
  // loses part of the data is noticed.
  for(size_t i = 0; i < big.size(); ++i)
    big[i] = char(i * 7);
  write_file(at("src"), big);
  ASSERT_EQ(::chmod(at("src").c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(at("src").c_str(), "user.tag", "red", 3, 0), 0);
  // The first entry is the access time, the second the modification time; only the second is
  // checked. They are set after the write, which would otherwise replace them.
  struct timespec const times[2] = { { 1000000000, 0 }, { 1100000000, 0 } };
  ASSERT_EQ(::utimensat(AT_FDCWD, at("src").c_str(), times, 0), 0);

  ASSERT_TRUE(vez::file::copy(at("src"), at("all"), vez::file::copy_all));
  EXPECT_EQ(read_file(at("all")), big);
  struct stat st;
  ASSERT_EQ(::stat(at("all").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(attribute(at("all"), "user.tag"), "red");

  ASSERT_TRUE(vez::file::copy(at("src"), at("data"), vez::file::copy_data));
  EXPECT_EQ(read_file(at("data")), big);
  EXPECT_EQ(attribute(at("data"), "user.tag"), "(none)");
  ASSERT_EQ(::stat(at("data").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1100000000);

  // Metadata only: the contents of the destination stay.
  write_file(at("meta"), "mine");
  ASSERT_TRUE(vez::file::copy(at("src"), at("meta"), vez::file::copy_stat | vez::file::copy_xattr));
  EXPECT_EQ(read_file(at("meta")), "mine");
  EXPECT_EQ(attribute(at("meta"), "user.tag"), "red");
  ASSERT_EQ(::stat(at("meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileCopy, LinksFoldersAndSpecialFiles)
{
  write_file(at("target"), "t");
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);

  ASSERT_TRUE(vez::file::copy(at("link"), at("link-copy"), vez::file::copy_all | vez::file::copy_nofollow_src));
  char buffer[16] = { };
  // "target" has 6 characters. readlink writes no terminator, so the buffer starts zeroed and its
  // last byte is held back.
  EXPECT_EQ(::readlink(at("link-copy").c_str(), buffer, sizeof(buffer) - 1), 6);
  EXPECT_STREQ(buffer, "target");

  ASSERT_TRUE(vez::file::copy(at("link"), at("followed"), vez::file::copy_all));
  struct stat st;
  // lstat, because stat would follow a link and report a regular file even if the copy were still
  // a link.
  ASSERT_EQ(::lstat(at("followed").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(::mkdir(at("folder").c_str(), 0750), 0);
  write_file(at("folder/inside"), "i");
  ASSERT_TRUE(vez::file::copy(at("folder"), at("folder-copy"), vez::file::copy_all));
  ASSERT_EQ(::stat(at("folder-copy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_NE(::access(at("folder-copy/inside").c_str(), F_OK), 0); // entries are the caller's business

  // A fifo has no stored contents to copy. It must be refused before anything is created at the
  // destination.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  errno = 0;
  EXPECT_FALSE(vez::file::copy(at("pipe"), at("pipe-copy"), vez::file::copy_all));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_NE(::access(at("pipe-copy").c_str(), F_OK), 0);
}

TEST_F(FileCopy, MoveAndUnlink)
{
  write_file(at("src"), "moved");
  write_file(at("victim"), "untouched");
  ASSERT_EQ(::symlink("victim", at("dst").c_str()), 0);

  // The link at the destination is removed first, not written through.
  ASSERT_TRUE(vez::file::copy(at("src"), at("dst"), vez::file::copy_all | vez::file::copy_unlink | vez::file::copy_move));
  // read_file follows links, so the next check on victim is needed to tell a replaced link from
  // one written through.
  EXPECT_EQ(read_file(at("dst")), "moved");
  EXPECT_EQ(read_file(at("victim")), "untouched");
  EXPECT_NE(::access(at("src").c_str(), F_OK), 0);

  errno = 0;
  EXPECT_FALSE(vez::file::copy(at("missing"), at("x"), vez::file::copy_all));
  EXPECT_EQ(errno, ENOENT);

  // A file copied onto itself, or onto another name of itself, stays whole.
  ASSERT_EQ(::link(at("dst").c_str(), at("hard").c_str()), 0);
  // "dst" is the same path and "hard" another name of the same file, so comparing paths would
  // catch only the first. Truncating the destination would destroy the source, hence the read
  // after each attempt.
  for(char const* name : { "dst", "hard" })
  {
    errno = 0;
    EXPECT_FALSE(vez::file::copy(at("dst"), at(name), vez::file::copy_all));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(at("dst")), "moved");
  }
}

TEST_F(FileCopy, ExchangeSwapsNames)
{
  write_file(at("a"), "A");
  write_file(at("b"), "B");
  ASSERT_TRUE(vez::file::exchange(at("a"), at("b")));
  EXPECT_EQ(read_file(at("a")), "B");
  EXPECT_EQ(read_file(at("b")), "A");

  errno = 0;
  EXPECT_FALSE(vez::file::exchange(at("a"), at("missing")));
  EXPECT_EQ(errno, ENOENT);

  // A writable array, because mkdtemp replaces the X characters in place. Without a usable
  // /dev/shm the rest of the test is skipped.
  char other[] = "/dev/shm/ks-copy-XXXXXX";
  if(!::mkdtemp(other))
    return;
  std::string const far = std::string(other) + "/c";
  write_file(far, "C");
  struct stat here, there;
  // The temporary directory may itself lie on the same file system as /dev/shm, where a swap can
  // succeed, so the failure is demanded only if the device numbers differ.
  bool const separate = ::stat(at("a").c_str(), &here) == 0 && ::stat(far.c_str(), &there) == 0 && here.st_dev != there.st_dev;
  errno = 0;
  bool const swapped = vez::file::exchange(at("a"), far);
  // Saved at once, since removing the tree may change errno.
  int const err = errno;
  ks::test::remove_tree(other);
  if(separate)
  {
    EXPECT_FALSE(swapped);
    EXPECT_EQ(err, EXDEV);
  }
}

} // namespace
