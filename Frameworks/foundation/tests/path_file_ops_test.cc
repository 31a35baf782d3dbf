/*
 * Checks the operations that read, write, copy, move and remove files and folders, against real
 * files in a scratch folder that each test gets for itself. Most tests build a small tree, call
 * one operation and then look at both ends: what arrived and what was left of the source. Failures
 * are provoked with size limits, removed permissions, named pipes and a second volume. Threads are
 * used where an operation could block or where another program's access has to be played.
 */
#include "file_test_support.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using ks::test::read_file;
using ks::test::write_file;
using ks::test::lexists;

using ks::test::file_size_limit_t;

// Makes content in which misplaced data shows. The pattern repeats every 251 bytes, which does not
// divide the usual block sizes: with seed 0, byte 8192 is 8192 % 251 = 160 and not 0, so a block
// that is repeated, lost or swapped changes the result.
std::string pattern_bytes(size_t size, char seed)
{
  std::string bytes(size, '\0');
  for(size_t i = 0; i < size; ++i)
    bytes[i] = char(seed + i % 251);
  return bytes;
}

class FileOps : public ::testing::Test {
protected:
  ks::test::scratch_t dir;
};

TEST_F(FileOps, ContentReadsWholeFiles)
{
  EXPECT_EQ(path::content(dir / "missing"), no_header_value);
  write_file(dir / "empty", "");
  EXPECT_EQ(path::content(dir / "empty"), "");

  std::string const big = pattern_bytes(3 * 8192 + 17, 0); // several blocks, NUL bytes included
  write_file(dir / "big", big);
  EXPECT_EQ(path::content(dir / "big"), big);
}

// A path that names no regular file (a folder, a named pipe a person or a
// program put where a file was expected) has no content to give: the marker,
// at once. The pipe's open waited for a writer, and its reading for the
// writer's end, holding the caller (an attachment being added, a settings
// file read at start) for ever; a folder read as an empty file.
TEST_F(FileOps, ContentOfWhatIsNoRegularFileIsTheMarker)
{
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for(char const* name : { "folder", "pipe" })
  {
    SCOPED_TRACE(name);
    std::string const target = dir / name;
    // The flag lets the main thread wait with a time limit, which join() cannot do. The string
    // itself is read only after the join.
    std::atomic<bool> done = false;
    std::string result;
    std::thread reader([&] {
      result = path::content(target);
      done = true;
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Noted before the pipe is released, since the release lets the reader finish and set the
    // flag, which would hide that it had been stuck.
    bool const answered = done;
    if(!answered)
    {
      // A reader held by the pipe is let go: a writer opens and ends.
      int const writer = ::open(target.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails if no reader has the pipe open, so there may be no
      // descriptor to close.
      if(writer >= 0)
        ::close(writer);
    }
    // The thread refers to variables of this round of the loop, so it has to end before they go
    // out of scope, whatever the outcome.
    reader.join();
    EXPECT_TRUE(answered) << "the read waited on the pipe";
    EXPECT_EQ(result, no_header_value);
  }
}

// A file another program writes to while it is read (a log, a download in
// progress) gives what it held when it was opened. The read went on with
// every byte added meanwhile, and a writer quicker than the reader held the
// caller and grew its memory without end. Here the writer adds to the file
// each time the reader reads from it, far more than each read takes.
TEST_F(FileOps, ContentOfAGrowingFileIsWhatItHeldWhenOpened)
{
  std::string const target = dir / "growing.log";
  std::string const first = pattern_bytes(4 << 20, 3);
  write_file(target, first);

  // Non-blocking, so that the loop which empties the event queue ends when nothing is left in
  // place of waiting for more.
  int const events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(events, 0);
  // The watch is in place before the read begins; events of the first reads would otherwise be
  // missed and the file might not grow at all.
  ASSERT_GE(::inotify_add_watch(events, target.c_str(), IN_ACCESS), 0);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    int const fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string const more(256 << 10, 'x');
    size_t added = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Three conditions bound the writer: the read is over, 16 MiB were added (64 writes of 256
    // KiB), or ten seconds went by. A read that chases the end of the file therefore still
    // finishes, with up to 20 MiB in place of 4, and fails the comparison.
    while(!done && added < (16u << 20) && std::chrono::steady_clock::now() < deadline)
    {
      pollfd waiting{ events, POLLIN, 0 };
      // The wait is cut at 10 ms so that the loop looks at the flag and the deadline even when no
      // read happens.
      if(::poll(&waiting, 1, 10) <= 0)
        continue;
      char buffer[4096];
      // Drains the events queued so far, so that the next poll reports a later read and not the
      // same one again.
      while(::read(events, buffer, sizeof(buffer)) > 0)
        ;
      if(::write(fd, more.data(), more.size()) == ssize_t(more.size()))
        added += more.size();
    }
    ::close(fd);
  });
  std::string const content = path::content(target);
  // Must come before the join: without it the writer would go on polling until its deadline.
  done = true;
  writer.join();
  ::close(events);
  // The size is compared first because it gives a short, readable failure. The content check uses
  // EXPECT_TRUE so that megabytes of text are not printed when it fails.
  EXPECT_EQ(content.size(), first.size());
  EXPECT_TRUE(content == first);
}

TEST_F(FileOps, SetContentCreatesFoldersAndReplaces)
{
  // Neither "a" nor "a/b" exists yet; the write has to create both.
  std::string const target = dir / "a/b/c.txt";
  ASSERT_TRUE(path::set_content(target, "first"));
  EXPECT_EQ(read_file(target), "first");

  std::string const big = pattern_bytes(100000, 3);
  ASSERT_TRUE(path::set_content(target, big.data(), big.data() + big.size()));
  EXPECT_EQ(read_file(target), big);
  // Replacing with nothing must leave an empty file and not the tail of the longer content before
  // it.
  ASSERT_TRUE(path::set_content(target, ""));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(FileOps, SetContentFailureKeepsOldContent)
{
  std::string const target = dir / "keep.txt";
  write_file(target, "old content");
  std::string const big = pattern_bytes(1 << 20, 1);

  ks::test::stderr_capture_t err;
  bool ok;
  {
    // The limit object lives for this one write. 1 MiB against a limit of 64 KiB makes the write
    // fail after it has begun, which is the case where old content could be lost.
    file_size_limit_t limit(64 * 1024);
    ok = path::set_content(target, big);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_NE(err.text().find("path::set_content(\"" + target + "\", ...): File too large"), std::string::npos) << err.text();
  // A failed write must not leave its unfinished data beside the target under the name
  // "keep.txt~".
  EXPECT_FALSE(lexists(target + "~"));
  EXPECT_TRUE(path::set_content(target, "new")); // and the next write works
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(FileOps, SetContentFailsWhenTheFolderCannotExist)
{
  // A regular file stands where the folder would have to be, so creating the folder fails. The
  // file must not be removed to make room.
  write_file(dir / "file", "x");
  ks::test::stderr_capture_t err;
  EXPECT_FALSE(path::set_content(dir / "file/inside.txt", "data"));
  EXPECT_NE(err.text().find("path::set_content(\"" + (dir / "file/inside.txt") + "\", ...)"), std::string::npos) << err.text();
  EXPECT_EQ(read_file(dir / "file"), "x");
}

// A reader that opens the file over and over while it is being replaced must
// always find one complete version.
TEST_F(FileOps, SetContentNeverShowsAPartialFile)
{
  std::string const target = dir / "shared.txt";
  // The versions differ in both length and first byte, so a truncated file or a mixture of the two
  // equals neither.
  std::string const versions[2] = { pattern_bytes(256 * 1024, 'a'), pattern_bytes(96 * 1024, 'k') };
  ASSERT_TRUE(path::set_content(target, versions[0]));

  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::thread reader([&]{
    while(!done && std::chrono::steady_clock::now() < deadline)
    {
      std::string const seen = path::content(target);
      // A moment in which the file is missing counts as bad too, because the marker that content()
      // gives then is neither version.
      if(seen != versions[0] && seen != versions[1])
        ++bad_reads;
      ++reads;
    }
  });

  int writes = 0;
  // The file starts as version 0, so the first round writes index (0 + 1) % 2 = 1 and each later
  // round swaps the content again.
  for(; writes < 200 && std::chrono::steady_clock::now() < deadline; ++writes)
    ASSERT_TRUE(path::set_content(target, versions[(writes + 1) % 2]));
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0) << "out of " << reads.load() << " reads during " << writes << " writes";
  // These two guard against an empty success: no bad reads means little if the reader or the
  // writer hardly ran.
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes, 10);
}

TEST_F(FileOps, CopyTreeKeepsLinksAndMetadata)
{
  std::string const source = dir / "source";
  ASSERT_TRUE(path::make_dir(source + "/sub/deeper"));
  write_file(source + "/file.txt", "one");
  write_file(source + "/sub/deeper/two.txt", "two");
  ASSERT_EQ(::chmod((source + "/file.txt").c_str(), 0640), 0);
  ASSERT_EQ(::setxattr((source + "/file.txt").c_str(), "user.tag", "red", 3, 0), 0);
  ASSERT_EQ(::symlink("sub/deeper", (source + "/link").c_str()), 0);
  // A time far in the past, so that a copy which merely gets the current time cannot pass. It is
  // set after the content is written, as writing would update it.
  struct timespec const old_times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
  ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/file.txt").c_str(), old_times, 0), 0);
  // Comes after the folder has been filled, since an ordinary user could not create anything in it
  // any more.
  ASSERT_EQ(::chmod((source + "/sub").c_str(), 0555), 0); // read-only folder: must still be filled

  // Without root's privilege a read-only folder can only be filled when its
  // permissions are applied after its entries.
  std::string const copy = dir / "copy";
  bool copied = false;
  ks::test::without_permission_override([&]{ copied = path::copy(source, copy); });
  EXPECT_TRUE(copied);

  EXPECT_EQ(read_file(copy + "/file.txt"), "one");
  EXPECT_EQ(read_file(copy + "/sub/deeper/two.txt"), "two");
  EXPECT_EQ(ks::test::mode_of(copy + "/file.txt"), 0640u);
  EXPECT_EQ(ks::test::mode_of(copy + "/sub"), 0555u);
  // Zeroed because getxattr adds no terminator: the three bytes of "red" are followed by zeros,
  // which the string comparison below needs.
  char tag[8] = { };
  EXPECT_EQ(::getxattr((copy + "/file.txt").c_str(), "user.tag", tag, sizeof(tag)), 3);
  EXPECT_STREQ(tag, "red");
  struct stat st;
  ASSERT_EQ(::stat((copy + "/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  char target[64] = { };
  // lstat looks at the link itself; stat would follow it and report a folder whether or not the
  // link was kept.
  ASSERT_EQ(::lstat((copy + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // One byte less than the buffer leaves the last zero in place, as readlink does not terminate
  // its result either.
  EXPECT_GT(::readlink((copy + "/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "sub/deeper");
  ::chmod((source + "/sub").c_str(), 0755);
}

TEST_F(FileOps, CopyFailsOnSpecialEntriesAfterCopyingTheRest)
{
  std::string const source = dir / "source";
  ASSERT_TRUE(path::make_dir(source));
  // The names lie on both sides of "pipe" in the alphabet, so a copy that stops at the pipe while
  // going through a sorted listing would miss "z.txt".
  write_file(source + "/a.txt", "a");
  write_file(source + "/z.txt", "z");
  ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);

  EXPECT_FALSE(path::copy(source, dir / "copy"));
  EXPECT_EQ(read_file(dir / "copy/a.txt"), "a");
  EXPECT_EQ(read_file(dir / "copy/z.txt"), "z");
  EXPECT_FALSE(lexists(dir / "copy/pipe"));

  EXPECT_FALSE(path::copy(source + "/pipe", dir / "pipe-copy")); // never blocks on a pipe
}

TEST_F(FileOps, CopyRefusesToCopyAFolderIntoItself)
{
  ASSERT_TRUE(path::make_dir(dir / "tree/sub"));
  write_file(dir / "tree/file", "x");
  // A copy into its own subfolder would keep finding what it had just written. It has to be
  // refused before anything is created, which the next check confirms.
  EXPECT_FALSE(path::copy(dir / "tree", dir / "tree/sub/again"));
  EXPECT_FALSE(lexists(dir / "tree/sub/again"));
  EXPECT_FALSE(path::copy(dir / "tree", dir / "tree"));
}

TEST_F(FileOps, MoveAndRenameRespectReplace)
{
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");

  // Cleared before each call so that EEXIST can only have been set by that call and not left over
  // from an earlier one.
  errno = 0;
  EXPECT_FALSE(path::move(dir / "a", dir / "b", false));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(path::rename(dir / "a", dir / "b", false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  EXPECT_TRUE(path::rename(dir / "a", dir / "b", true));
  EXPECT_FALSE(lexists(dir / "a"));
  EXPECT_EQ(read_file(dir / "b"), "A");

  // The missing folders "new/folder" are created on the way.
  EXPECT_TRUE(path::move(dir / "b", dir / "new/folder/c", false));
  EXPECT_EQ(read_file(dir / "new/folder/c"), "A");

  // A folder replaces a file, and moving an item onto itself keeps it.
  ASSERT_TRUE(path::make_dir(dir / "tree"));
  write_file(dir / "tree/x", "x");
  // The system's rename does not put a folder in place of a file, so the old file has to be dealt
  // with by the move itself.
  EXPECT_TRUE(path::move(dir / "tree", dir / "new/folder/c", true));
  EXPECT_EQ(read_file(dir / "new/folder/c/x"), "x");
  // Clearing the destination first would delete the source here, as the two are the same item.
  EXPECT_TRUE(path::move(dir / "new/folder/c", dir / "new/folder/c", true));
  EXPECT_EQ(read_file(dir / "new/folder/c/x"), "x");

  EXPECT_FALSE(path::move(dir / "missing", dir / "elsewhere", true));
}

TEST_F(FileOps, MoveAcrossVolumesCopiesThenRemoves)
{
  ks::test::other_volume_t other;
  if(other.path.empty())
    GTEST_SKIP() << "no second volume on this machine";

  ASSERT_TRUE(path::make_dir(dir / "tree/sub"));
  write_file(dir / "tree/sub/file", "content");
  ASSERT_EQ(::symlink("sub/file", (dir / "tree/link").c_str()), 0);
  EXPECT_TRUE(path::move(dir / "tree", other / "tree", false));
  EXPECT_FALSE(lexists(dir / "tree"));
  EXPECT_EQ(read_file(other / "tree/sub/file"), "content");
  // Reading through the link works because its target "sub/file" is relative and so leads into the
  // copied tree; the original is gone by now.
  EXPECT_EQ(read_file(other / "tree/link"), "content");

  // A copy that fails part-way leaves the source as it was.
  std::string const big = pattern_bytes(1 << 20, 5);
  write_file(dir / "big", big);
  bool moved;
  {
    // The file is 16 times the limit, so the copy breaks off part-way. The source may be removed
    // only after a complete copy.
    file_size_limit_t limit(64 * 1024);
    moved = path::move(dir / "big", other / "big", false);
  }
  EXPECT_FALSE(moved);
  EXPECT_EQ(read_file(dir / "big"), big);
}

TEST_F(FileOps, RenameOrCopy)
{
  write_file(dir / "a", "A");
  EXPECT_TRUE(path::rename_or_copy(dir / "a", dir / "made/b", true));
  EXPECT_EQ(read_file(dir / "made/b"), "A");
  EXPECT_FALSE(lexists(dir / "a"));

  ks::test::stderr_capture_t err;
  // "a" was moved away by the step before, so the source is missing. The expected report names the
  // rename, with its error.
  EXPECT_FALSE(path::rename_or_copy(dir / "a", dir / "c", false));
  EXPECT_NE(err.text().find("rename(\"" + (dir / "a") + "\", \"" + (dir / "c") + "\"): No such file or directory"), std::string::npos) << err.text();

  ks::test::other_volume_t other;
  if(other.path.empty())
    GTEST_SKIP() << "no second volume on this machine";
  // The stale file must be replaced even though the last argument is false, so that argument does
  // not protect an existing destination as it does for move and rename.
  write_file(other / "old", "stale");
  EXPECT_TRUE(path::rename_or_copy(dir / "made/b", other / "old", false));
  EXPECT_EQ(read_file(other / "old"), "A");
  EXPECT_FALSE(lexists(dir / "made/b"));
}

TEST_F(FileOps, RemoveItemsAndTrees)
{
  EXPECT_FALSE(path::remove(no_header_value));
  EXPECT_FALSE(path::remove(dir / "missing"));

  ASSERT_TRUE(path::make_dir(dir / "tree/a/b"));
  write_file(dir / "tree/a/b/f", "f");
  write_file(dir / "tree/.hidden", "h");
  ASSERT_TRUE(path::make_dir(dir / "kept"));
  write_file(dir / "kept/file", "k");
  // The link leads out of the tree to a folder with content, so a removal that went through it
  // would delete the file in "kept".
  ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "tree/link").c_str()), 0);

  EXPECT_TRUE(path::remove(dir / "tree"));
  EXPECT_FALSE(lexists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "kept/file"), "k"); // a link is removed, never followed
}

TEST_F(FileOps, RemoveDirKeepsWhatCannotGo)
{
  ASSERT_TRUE(path::make_dir(dir / "tree/locked"));
  ASSERT_TRUE(path::make_dir(dir / "tree/open/inner"));
  write_file(dir / "tree/locked/stuck", "s");
  write_file(dir / "tree/open/inner/f", "f");
  write_file(dir / "tree/loose", "l");
  // Deleting an entry needs write permission on its folder, not on the file, so "stuck" cannot go
  // and neither can the folders above it. The rest of the tree has to be removed all the same.
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0555), 0);

  bool removed = true;
  ks::test::without_permission_override([&]{ removed = path::remove(dir / "tree"); });
  EXPECT_FALSE(removed);
  EXPECT_TRUE(lexists(dir / "tree/locked/stuck"));
  EXPECT_FALSE(lexists(dir / "tree/open"));
  EXPECT_FALSE(lexists(dir / "tree/loose"));
  ::chmod((dir / "tree/locked").c_str(), 0755);
}

TEST_F(FileOps, MoveNeedsACopyableSource)
{
  ASSERT_TRUE(path::make_dir(dir / "tree"));
  write_file(dir / "tree/secret", "s");
  // Renaming within a folder needs no permission to read the file, so a bare rename would succeed.
  // The move is still expected to refuse what it could not have copied.
  ASSERT_EQ(::chmod((dir / "tree/secret").c_str(), 0), 0);
  write_file(dir / "plain", "p");
  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0), 0);

  // Both start as true, so the test fails if the calls below are not made.
  bool tree_moved = true, file_moved = true;
  ks::test::without_permission_override([&]{
    tree_moved = path::move(dir / "tree", dir / "tree2", false);
    file_moved = path::move(dir / "plain", dir / "plain2", false);
  });
  EXPECT_FALSE(tree_moved);
  EXPECT_FALSE(file_moved);
  EXPECT_TRUE(lexists(dir / "tree/secret"));
  EXPECT_TRUE(lexists(dir / "plain"));
}

TEST_F(FileOps, MakeDir)
{
  EXPECT_TRUE(path::make_dir(dir / "a/b/c"));
  EXPECT_TRUE(path::is_directory(dir / "a/b/c"));
  // A folder that already exists counts as success.
  EXPECT_TRUE(path::make_dir(dir / "a/b"));
  EXPECT_FALSE(path::make_dir(no_header_value));

  write_file(dir / "file", "x");
  ks::test::stderr_capture_t err;
  // An existing item that is not a folder does not: the caller could not put anything into it.
  EXPECT_FALSE(path::make_dir(dir / "file"));
  EXPECT_FALSE(path::make_dir(dir / "file/sub"));
  EXPECT_NE(err.text().find("path::make_dir: mkdir(\"" + (dir / "file/sub") + "\"): Not a directory"), std::string::npos) << err.text();
}

} // namespace
