/*
 * Moves files, folders and links to a trash that keeps the items in `files` and a description of
 * each in `info`, and compares the returned path with what is then on disk. The fixture gives a
 * test its home, time zone, clock and scratch folder, so paths and dates can be checked to the
 * letter. A refusal shows as no_header_value. The last test works on a second volume and skips
 * when there is none to use.
 */
#include "file_test_support.h"

#include <foundation/path.h>
#include <foundation/trash.h>
#include <test_support/fixed_clock.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using ks::test::read_file;
using ks::test::write_file;
using ks::test::lexists;

class Trash : public ::testing::Test {
protected:
  std::string trash_folder() const { return home.data_home() + "/Trash"; }

  ks::test::temp_home_t home;
  // DeletionDate is local time with no offset, so the zone must be fixed too: the clock below
  // stands at 22:13:20 UTC and the info file has to say 23:13:20.
  ks::test::tz_pin_t zone{"Europe/Berlin"};
  ks::test::fixed_clock_t clock{1700000000}; // 2023-11-14 23:13:20 in Berlin
  ks::test::scratch_t dir;
};

TEST_F(Trash, MovesItemsToTheHomeTrashWithTheirInfo)
{
  // The space and the percent sign stay as they are in the name under `files`; only the Path in
  // the info file escapes them, as %20 and %25.
  std::string const item = dir / "a b%.txt";
  write_file(item, "content");

  std::string const trashed = VezMoveToTrash(item);
  EXPECT_EQ(trashed, trash_folder() + "/files/a b%.txt");
  EXPECT_FALSE(lexists(item));
  EXPECT_EQ(read_file(trashed), "content");
  EXPECT_EQ(read_file(trash_folder() + "/info/a b%.txt.trashinfo"),
    "[Trash Info]\nPath=" + dir.path + "/a%20b%25.txt\nDeletionDate=2023-11-14T23:13:20\n");
  EXPECT_EQ(ks::test::mode_of(trash_folder()), 0700u);
}

TEST_F(Trash, NamesInTheTrashNeverCollide)
{
  write_file(dir / "report.txt", "first");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "sub/report.txt", "second");
  write_file(dir / "sub/inside", "");

  EXPECT_EQ(path::trash(dir / "report.txt"), trash_folder() + "/files/report.txt");
  // The number goes before the extension. The info file takes the new name as well, while its Path
  // keeps the original one.
  EXPECT_EQ(path::trash(dir / "sub/report.txt"), trash_folder() + "/files/report.2.txt");
  EXPECT_EQ(read_file(trash_folder() + "/files/report.txt"), "first");
  EXPECT_EQ(read_file(trash_folder() + "/files/report.2.txt"), "second");
  EXPECT_NE(read_file(trash_folder() + "/info/report.2.txt.trashinfo").find("Path=" + dir.path + "/sub/report.txt\n"), std::string::npos);

  // A whole folder goes as one item.
  EXPECT_EQ(path::trash(dir / "sub"), trash_folder() + "/files/sub");
  EXPECT_TRUE(lexists(trash_folder() + "/files/sub/inside"));
}

TEST_F(Trash, RelativePathsAndLinks)
{
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  std::string const trashed = path::trash("link");
  // Restored before the result is checked: a failed ASSERT returns at once and would leave the
  // process in the scratch folder.
  ASSERT_EQ(::chdir(saved), 0);

  EXPECT_EQ(trashed, trash_folder() + "/files/link"); // the link goes, not what it points to
  EXPECT_TRUE(path::is_directory(dir / "target"));
  struct stat st;
  // lstat looks at the link itself. Its relative target does not resolve from inside the trash, so
  // stat would fail here.
  ASSERT_EQ(::lstat(trashed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Trash, NothingToTrash)
{
  EXPECT_EQ(path::trash(dir / "missing"), no_header_value);
  EXPECT_EQ(path::trash(""), no_header_value);
  EXPECT_EQ(path::trash(no_header_value), no_header_value);
  EXPECT_EQ(path::trash("/"), no_header_value);
  // A refused move must not leave an info file without an item.
  EXPECT_FALSE(lexists(trash_folder() + "/info/missing.trashinfo"));
}

TEST_F(Trash, OtherVolumesUseTheirOwnTrash)
{
  ks::test::other_volume_t other;
  if(other.path.empty())
    GTEST_SKIP() << "no second volume on this machine";
  std::string const top = path::normalize(other.path + "/..");
  std::string const volume_trash = top + "/.Trash-" + std::to_string(::getuid());
  // The clean-up below removes the whole trash folder, so one that was there before must not be
  // used.
  if(lexists(volume_trash) || lexists(top + "/.Trash"))
    GTEST_SKIP() << "the volume already has a trash folder of its own";

  write_file(other / "file.txt", "far away");
  std::string const trashed = path::trash(other / "file.txt");
  // Read before the tree is removed, since the checks come after the clean-up.
  std::string const info = read_file(volume_trash + "/info/file.txt.trashinfo");
  ks::test::remove_tree(volume_trash);

  EXPECT_EQ(trashed, volume_trash + "/files/file.txt");
  EXPECT_FALSE(lexists(other / "file.txt"));
  // The path is kept relative to the volume's top folder.
  EXPECT_NE(info.find("Path=" + path::relative_to(other / "file.txt", top) + "\n"), std::string::npos) << info;
}

} // namespace
