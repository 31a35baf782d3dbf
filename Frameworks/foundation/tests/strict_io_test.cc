/*
 * Runs the strict_io functions on real files and compares the return value, what is left on disk
 * and the exact text on stderr. Files are usually laid out in a scratch folder before a capture
 * starts, so that the captured text holds just what the calls under test print. An empty capture
 * is as much a result as a message: it separates the outcomes that stay quiet from those that are
 * reported.
 */
#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/file_mmap.h>
#include <foundation/strict_io.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using ks::test::lexists;
using ks::test::read_file;
using ks::test::write_file;

class StrictIO : public testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // gtest builds a new fixture object for each test, so names such as "file" and "missing" can be
  // used again without meeting leftovers of another test.
  ks::test::scratch_t dir;
};

bool is_folder(std::string const& path)
{
  // The fields of st are read only after stat succeeded. stat follows symbolic links, so a link to
  // a folder counts as a folder.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST_F(StrictIO, ExistsAnswersQuietlyForMissingPaths)
{
  write_file(dir / "file", "x");
  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(vez::strict_io::exists(dir / "file"));
  EXPECT_TRUE(vez::strict_io::exists(dir.path));
  EXPECT_FALSE(vez::strict_io::exists(dir / "missing"));
  // A file where a folder should be: no such path either.
  EXPECT_FALSE(vez::strict_io::exists(dir / "file/inside"));
  EXPECT_EQ(capture.text(), "");
}

// A path that cannot be looked at can be used no more than a missing one:
// reported, and the program goes on.
TEST_F(StrictIO, ExistsReportsAPathThatCannotBeExamined)
{
  // A link to its own name can never be resolved, so the lookup fails with ELOOP and not with "no
  // such file". Without the link the path would merely be missing, hence the ASSERT.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ks::test::stderr_capture_t capture;
  EXPECT_FALSE(vez::strict_io::exists(dir / "loop"));
  EXPECT_EQ(capture.text(), "Error: Cannot look at '" + dir / "loop" + "': Too many levels of symbolic links\n");
}

TEST_F(StrictIO, CreateDirectoryBuildsParentsButNeverBelowTheRoot)
{
  write_file(dir / "file", "x");
  // The order matters: the second row asks for the folder that the first one made.
  struct { std::string path; bool created; } const cases[] = {
    { dir / "a/b/c", true },
    { dir / "a/b/c", true },    // exists already
    { dir / "file", false },    // a file is not a folder
    { dir / "file/x", false },  // nor can it hold one
    { "/ks-strict-io-test-not-there", false },
    { "relative-without-slash", false },
  };
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
    EXPECT_EQ(vez::strict_io::create_directory(c.path.c_str()), c.created) << c.path;
  EXPECT_TRUE(is_folder(dir / "a/b/c"));
  // This looks at a parent made on the way, not at the requested folder itself: parents too are
  // open to their owner only.
  EXPECT_EQ(ks::test::mode_of(dir / "a/b"), 0700u);
  EXPECT_FALSE(lexists("/ks-strict-io-test-not-there"));
  EXPECT_FALSE(lexists("relative-without-slash"));
  EXPECT_EQ(capture.text(), ""); // nothing was even tried
}

TEST_F(StrictIO, DeleteFilesRemovesTheFoldersItEmpties)
{
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "t/a").c_str()));
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "t/b").c_str()));
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "u/c").c_str()));
  // Each file holds its own relative name, so the later read of "keep" also shows that its content
  // was not swapped with that of "keep_backup".
  for(auto const& name : { "t/a/x", "t/a/y", "t/b/z", "u/c/keep", "u/c/keep_backup" })
    write_file(dir / name, name);

  ks::test::stderr_capture_t capture;
  // With an empty suffix the listed paths themselves are deleted. The missing one must not print
  // anything.
  vez::strict_io::delete_files({ dir / "t/a/x", dir / "t/a/y", dir / "t/b/z", dir / "t/missing" }, "");
  // The suffix is added to each path: "u/c/keep" stands for "u/c/keep_backup", and "u/c/keep"
  // itself stays.
  vez::strict_io::delete_files({ dir / "u/c/keep" }, "_backup");
  EXPECT_EQ(capture.text(), "");

  // The whole chain of emptied folders goes, up to the first one that holds
  // something else.
  EXPECT_FALSE(lexists(dir / "t"));
  // The climb from "t/a" and "t/b" ends here, because the scratch folder still holds "u".
  EXPECT_TRUE(lexists(dir.path));
  EXPECT_EQ(read_file(dir / "u/c/keep"), "u/c/keep");
  EXPECT_FALSE(lexists(dir / "u/c/keep_backup"));
}

TEST_F(StrictIO, DeleteDirectoriesIfEmptyStopsAtTheFirstFullFolder)
{
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "p/q/r").c_str()));
  write_file(dir / "p/file", "x");
  ks::test::stderr_capture_t capture;
  // "r" and then "q" are empty and go; "p" holds a file, which ends the climb.
  vez::strict_io::delete_directories_if_empty(dir / "p/q/r");
  vez::strict_io::delete_directories_if_empty("");
  EXPECT_FALSE(lexists(dir / "p/q"));
  EXPECT_TRUE(lexists(dir / "p/file"));
  EXPECT_EQ(capture.text(), "");
}

// A file that is missing or resists is the outside's doing: reported, and
// the caller decides what follows.
TEST_F(StrictIO, RenameAndDeleteFailuresAreReported)
{
  {
    // The capture lives in its own block, so it has ended before the next one starts.
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(vez::strict_io::rename_file(dir / "missing", dir / "other"));
    EXPECT_EQ(capture.text(), "rename failed: No such file or directory\nold path: '" + dir / "missing" + "', new path: '" + dir / "other" + "'\n");
  }
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "folder").c_str()));
  write_file(dir / "folder/inside", "x");
  {
    ks::test::stderr_capture_t capture;
    // unlink refuses folders, which gives a failure that does not depend on permissions.
    EXPECT_FALSE(vez::strict_io::delete_file(dir / "folder"));
    EXPECT_EQ(capture.text(), "Warning: Failed to delete file located at: " + dir / "folder" + "\nunlink failed: Is a directory\n");
    ASSERT_TRUE(vez::strict_io::create_directory((dir / "folder/sub").c_str()));
    // The first path can be deleted and the second cannot: one failure makes the whole result
    // false, yet must not stop the rest.
    EXPECT_FALSE(vez::strict_io::delete_files({ dir / "folder/inside", dir / "folder/sub" }, ""));
  }
  EXPECT_FALSE(lexists(dir / "folder/inside")) << "the others are deleted all the same";

  write_file(dir / "a", "a");
  EXPECT_TRUE(vez::strict_io::rename_file(dir / "a", dir / "folder/b"));
  EXPECT_EQ(read_file(dir / "folder/b"), "a");
  ks::test::stderr_capture_t quiet;
  EXPECT_TRUE(vez::strict_io::delete_file(dir / "folder/b"));
  EXPECT_TRUE(vez::strict_io::delete_file(dir / "folder/b")) << "a missing file is fine";
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(StrictIO, FoldersInTheAttachmentsCacheGoToTheTrash)
{
  ks::test::temp_home_t home;
  // The support path is set on the class, not on an object, so it outlasts this test until the
  // reset at the end. It decides which folder counts as the attachments cache.
  vez::application_t::set_support_path(home.path() + "/support");
  std::string const attachments = home.path() + "/support/Attachments";
  ASSERT_TRUE(vez::strict_io::create_directory((attachments + "/42").c_str()));
  write_file(attachments + "/42/report.pdf", "pdf");

  ks::test::stderr_capture_t capture;
  vez::strict_io::delete_file(attachments + "/42");
  EXPECT_FALSE(lexists(attachments + "/42"));
  // The folder arrives under its last name, "42", with its content intact.
  EXPECT_EQ(read_file(home.data_home() + "/Trash/files/42/report.pdf"), "pdf");
  EXPECT_EQ(capture.text(),
    "Warning: Failed to delete file located at: " + attachments + "/42\n"
    " The file is a folder in the attachments cache - moving it to trash instead.\n");
  vez::application_t::reset();
}

TEST_F(StrictIO, OpenCreatesFoldersForWritingAndReportsTheSize)
{
  uint64_t size = 0;
  FILE* file = vez::strict_io::open(dir / "new/folder/file", "w", &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 0u);
  std::fputs("twelve bytes", file);
  // Closing flushes the buffered text; only then can the next open find 12 bytes on disk.
  std::fclose(file);

  file = vez::strict_io::open(dir / "new/folder/file", "r", &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 12u);
  std::fclose(file);

  ks::test::stderr_capture_t capture;
  EXPECT_EQ(vez::strict_io::open(dir / "missing", "r"), nullptr);
  EXPECT_EQ(capture.text(), "Cannot open file: " + dir / "missing" + "\n");
}

TEST_F(StrictIO, OpenForWritingReportsAFolderThatCannotBeMade)
{
  write_file(dir / "file", "x");
  ks::test::stderr_capture_t capture;
  // "file" is a regular file, so "file/sub" cannot be made. Mode "a" needs the folder just as "w"
  // does.
  EXPECT_EQ(vez::strict_io::open(dir / "file/sub/x", "a"), nullptr);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Error: Cannot create directory: " + dir / "file/sub" + "\n"));
}

TEST_F(StrictIO, MappingsCoverTheWholeFile)
{
  // 10000 is no multiple of a 4096-byte page (2 * 4096 + 1808), so a size rounded to pages would
  // show.
  std::string const content(10000, 'm');
  write_file(dir / "data", content);
  write_file(dir / "empty", "");

  vez::strict_io::file_mmap_t const mapped(dir / "data");
  ASSERT_NE(mapped.data(), nullptr);
  // The size is passed along because the mapped bytes are not a C string.
  EXPECT_EQ(std::string(mapped.data(), mapped.size()), content);

  ks::test::stderr_capture_t capture;
  vez::strict_io::file_mmap_t const empty(dir / "empty");
  // Constructed after "empty", so its message comes second in the expected text.
  vez::strict_io::file_mmap_t const missing(dir / "missing");
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(missing.data(), nullptr);
  EXPECT_EQ(capture.text(),
    "Warning: Trying to map file of length 0 (" + dir / "empty" + ").\n"
    "fopen: No such file or directory\n");
}
