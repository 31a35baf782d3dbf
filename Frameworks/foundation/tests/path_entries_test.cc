/*
 * Checks that a folder listing holds the right names and types, with and without a glob, and that
 * a failed listing behaves as an empty one. Each test builds its entries in a fresh scratch folder
 * and compares them with the listing, by way of a sorted map where order does not matter and a
 * vector where it does.
 */
#include "file_test_support.h"

#include <foundation/path_entries.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The map sorts by name, so a comparison does not depend on the order in which the file system
// returns entries. It would also swallow a name listed twice, which is why the size of the listing
// is checked separately.
std::map<std::string, unsigned char> listing(path::entries const& entries)
{
  std::map<std::string, unsigned char> result;
  for(dirent const* entry : entries)
    result.emplace(entry->d_name, entry->d_type);
  return result;
}

class Entries : public ::testing::Test {
protected:
  ks::test::scratch_t dir;
};

TEST_F(Entries, ListsEverythingButTheFolderItselfAndItsParent)
{
  ks::test::write_file(dir / "file.txt", "x");
  ks::test::write_file(dir / ".hidden", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("folder", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  path::entries const entries(dir.path);
  EXPECT_EQ(entries.size(), 5u);
  // The link is expected as DT_LNK although it points to a folder: types describe the entry itself
  // and not its target.
  std::map<std::string, unsigned char> const expected = {
    { ".hidden", DT_REG }, { "file.txt", DT_REG }, { "folder", DT_DIR }, { "link", DT_LNK }, { "pipe", DT_FIFO },
  };
  EXPECT_EQ(listing(entries), expected);

  path::entries const shared = entries; // copies share the listing
  EXPECT_EQ(listing(shared), expected);
}

TEST_F(Entries, GlobKeepsMatchingNamesInListingOrder)
{
  // With "sub.txt" added below, four names match "*.txt": a, b, e and sub. The hidden file drops
  // out for its leading dot and "d.TXT" for its case.
  for(char const* name : { "b.txt", "a.txt", ".hidden.txt", "c.eml", "d.TXT", "e.txt" })
    ks::test::write_file(dir / name, "x");
  ASSERT_EQ(::mkdir((dir / "sub.txt").c_str(), 0755), 0);

  std::vector<std::string> all;
  for(dirent const* entry : path::entries(dir.path))
    all.push_back(entry->d_name);

  // The same names in the order of the full listing, filtered by hand.
  std::vector<std::string> expected;
  for(std::string const& name : all)
  {
    // The size test comes first because size() - 4 is unsigned and would wrap for a shorter name.
    // For "sub.txt" the comparison starts at 7 - 4 = 3 and sees ".txt".
    if(name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 && name[0] != '.')
      expected.push_back(name);
  }
  ASSERT_EQ(expected.size(), 4u);

  std::vector<std::string> kept;
  path::entries const filtered(dir.path, "*.txt");
  for(dirent const* entry : filtered)
    kept.push_back(entry->d_name);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(listing(filtered).at("sub.txt"), DT_DIR);

  EXPECT_TRUE(path::entries(dir.path, "*.pdf").empty());
  // A hidden name does match when the pattern spells out its dot.
  EXPECT_EQ(listing(path::entries(dir.path, "{c.eml,.hidden.txt}")).size(), 2u);
}

TEST_F(Entries, EmptyAndFailedListings)
{
  EXPECT_TRUE(path::entries(dir.path).empty());

  ks::test::stderr_capture_t err;
  path::entries const missing(dir / "missing");
  EXPECT_TRUE(missing.empty());
  // Equal iterators mean that a loop over a failed listing simply runs zero times.
  EXPECT_EQ(missing.begin(), missing.end());
  EXPECT_NE(err.text().find("path::entries: scandir(\"" + (dir / "missing") + "\"): No such file or directory"), std::string::npos) << err.text();

  ks::test::write_file(dir / "file", "x");
  path::entries const not_a_folder(dir / "file");
  EXPECT_TRUE(not_a_folder.empty());
}

} // namespace
