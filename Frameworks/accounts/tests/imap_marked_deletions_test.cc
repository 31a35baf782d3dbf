#include <accounts/imap_marked_deletions.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/file_size_limit.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>
#include <vector>


namespace ks {
namespace {

using copies_t = std::vector<marked_deletions_t::copy_t>;

class marked_deletions : public testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/ks-marked-deletions-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _folder = pattern;
    file = _folder + "/Account/Deletions Marked.txt";
  }
  void TearDown() override { path::remove(_folder); }

  // What a start finds in the file: every entry, all kept.
  copies_t entries() const
  {
    marked_deletions_t reader(file);
    return reader.settle([](marked_deletions_t::copy_t const&) { return true; });
  }

  std::string file;

private:
  std::string _folder;
};

// On the disk once `record` returns, each copy once however often its
// deletion goes out; nothing leaves while the program runs, and the next
// start keeps only what its store still has waiting.
TEST_F(marked_deletions, copies_are_on_the_disk_before_the_store_and_settle_at_the_next_start)
{
  {
    marked_deletions_t record(file);
    ASSERT_TRUE(record.record({ { 7, 31 }, { 9, 32 } }));
    EXPECT_EQ(path::content(file), "7 31\n9 32\n");
    // A retry of the same deletion, and the old copy of a move of 7.
    ASSERT_TRUE(record.record({ { 9, 32 }, { 7, 40 }, { 7, 40 } }));
    EXPECT_EQ(path::content(file), "7 31\n9 32\n7 40\n");
  }
  marked_deletions_t again(file);
  std::vector<marked_deletions_t::copy_t> asked;
  copies_t const pending = again.settle([&](marked_deletions_t::copy_t const& copy) {
    asked.push_back(copy);
    return copy.second != 32;
  });
  EXPECT_THAT(asked, testing::UnorderedElementsAre(testing::Pair(7, 31u), testing::Pair(9, 32u), testing::Pair(7, 40u)));
  EXPECT_THAT(pending, testing::UnorderedElementsAre(testing::Pair(7, 31u), testing::Pair(7, 40u)));
  EXPECT_THAT(entries(), testing::UnorderedElementsAre(testing::Pair(7, 31u), testing::Pair(7, 40u)));
  // Settled, and marked again in this run: a line of its own again.
  ASSERT_TRUE(again.record({ { 9, 32 } }));
  EXPECT_THAT(entries(), testing::UnorderedElementsAre(testing::Pair(7, 31u), testing::Pair(7, 40u), testing::Pair(9, 32u)));
}

// Damaged lines name no copy; a last line cut short by a crash is an append
// whose STORE never went out: left out, said, and the file written again
// so that the next append does not lengthen it into another copy.
TEST_F(marked_deletions, a_damaged_record_names_no_copy)
{
  ASSERT_TRUE(path::set_content(file, "5 10\nfive 1\n-3 4\n6 0\n7\n 8 9\n8 9x\n\n4 99999999999\n12 13\n14 1"));
  test::stderr_capture_t const capture;
  EXPECT_THAT(entries(), testing::UnorderedElementsAre(testing::Pair(5, 10u), testing::Pair(12, 13u)));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: The record of marked deletions ends in an entry cut short"));
  EXPECT_EQ(path::content(file), "5 10\n12 13\n");
  marked_deletions_t record(file);
  ASSERT_TRUE(record.record({ { 14, 15 } }));
  EXPECT_EQ(path::content(file), "5 10\n12 13\n14 15\n");
}

// A record that cannot be written says so, and its STORE must not go out;
// the next deletion tries again. A write stopped in the middle of a line
// (the disk full) is cut off: the lines stay whole.
TEST_F(marked_deletions, a_failed_write_is_reported_and_tried_again)
{
  std::string const account = file.substr(0, file.rfind('/'));
  ASSERT_TRUE(path::set_content(account, std::string("not a folder")));
  marked_deletions_t record(file);
  {
    test::stderr_capture_t const capture;
    EXPECT_FALSE(record.record({ { 7, 8 } }));
    EXPECT_THAT(capture.text(), testing::HasSubstr("Error: The record of marked deletions could not be written"));
  }
  ASSERT_TRUE(path::remove(account));
  ASSERT_TRUE(record.record({ { 7, 8 } }));
  EXPECT_EQ(path::content(file), "7 8\n");

  // A file size limit stands for a disk that fills up in the middle of the
  // append: two bytes of "123456 9\n" go, then the write fails (the limit
  // holds for the captured stderr too, hence no look at its text).
  bool written = true;
  {
    test::file_size_limit_t const full(6);
    test::stderr_capture_t const capture;
    written = record.record({ { 123456, 9 } });
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(path::content(file), "7 8\n");
  ASSERT_TRUE(record.record({ { 123456, 9 } }));
  EXPECT_THAT(entries(), testing::UnorderedElementsAre(testing::Pair(7, 8u), testing::Pair(123456, 9u)));
}

} // namespace
} // namespace ks
