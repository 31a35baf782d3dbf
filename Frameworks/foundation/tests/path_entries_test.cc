#include "file_test_support.h"

#include <foundation/path_entries.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
  std::map<std::string, unsigned char> const expected = {
    { ".hidden", DT_REG }, { "file.txt", DT_REG }, { "folder", DT_DIR }, { "link", DT_LNK }, { "pipe", DT_FIFO },
  };
  EXPECT_EQ(listing(entries), expected);

  path::entries const shared = entries; // copies share the listing
  EXPECT_EQ(listing(shared), expected);
}

TEST_F(Entries, EmptyAndFailedListings)
{
  EXPECT_TRUE(path::entries(dir.path).empty());

  ks::test::stderr_capture_t err;
  path::entries const missing(dir / "missing");
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(missing.begin(), missing.end());
  EXPECT_NE(err.text().find("path::entries: scandir(\"" + (dir / "missing") + "\"): No such file or directory"), std::string::npos) << err.text();

  ks::test::write_file(dir / "file", "x");
  path::entries const not_a_folder(dir / "file");
  EXPECT_TRUE(not_a_folder.empty());
}

} // namespace
