#include <accounts/imap_lifted_marks.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ks {
namespace {

using found_t = std::pair<std::uint32_t, std::vector<std::uint32_t>>;

class lifted_marks : public testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/ks-lifted-marks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _folder = pattern;
    file = _folder + "/Account/Deletion Marks Lifted.txt";
  }
  void TearDown() override { path::remove(_folder); }

  std::string file;

private:
  std::string _folder;
};

// On the disk once `record` returns; handed back only to a later run or
// once their deletion ended, so that a deletion still between its steps
// never sees its marks put back early; gone once they are back.
TEST_F(lifted_marks, marks_are_on_the_disk_first_and_handed_back_to_the_next_run_until_they_are_back)
{
  {
    lifted_marks_t record(file);
    ASSERT_TRUE(record.record("INBOX", 77, { 5, 3 }));
    ASSERT_TRUE(record.record("Lists.Work Mail", 12, { 9 }));
    ASSERT_TRUE(record.record("INBOX", 77, { 3 })); // once however often
    EXPECT_EQ(path::content(file), "77 3 INBOX\n77 5 INBOX\n12 9 Lists.Work Mail\n");
    EXPECT_EQ(record.earlier("INBOX"), found_t(0, {})) << "this run's own";
  }
  {
    lifted_marks_t again(file);
    EXPECT_EQ(again.earlier("INBOX"), found_t(77, { 3, 5 }));
    EXPECT_EQ(again.earlier("Lists.Work Mail"), found_t(12, { 9 }));
    EXPECT_EQ(again.earlier("Lists"), found_t(0, {}));
    again.forget("INBOX", 77, { 3, 5 });
    EXPECT_EQ(again.earlier("INBOX"), found_t(0, {}));
    EXPECT_EQ(path::content(file), "12 9 Lists.Work Mail\n");
    // Recorded and put back within one run; or the deletion ended without
    // putting them back (its connection lost), and they are handed back now.
    ASSERT_TRUE(again.record("INBOX", 78, { 4 }));
    again.forget("INBOX", 78, { 4 });
    ASSERT_TRUE(again.record("INBOX", 78, { 6 }));
    EXPECT_EQ(again.earlier("INBOX"), found_t(0, {}));
    again.left("INBOX", 78, { 6, 8 });
    EXPECT_EQ(again.earlier("INBOX"), found_t(78, { 6 })) << "8 was never lifted";
    again.forget("INBOX", 78, { 6 });
  }
  lifted_marks_t last(file);
  EXPECT_EQ(last.earlier("INBOX"), found_t(0, {}));
  EXPECT_EQ(last.earlier("Lists.Work Mail"), found_t(12, { 9 }));
}

// An append cut short by a crash (its marks never came off) and damaged
// lines name no message; the cut line goes from the file with a warning.
TEST_F(lifted_marks, a_line_cut_short_or_damaged_names_no_message)
{
  ASSERT_TRUE(path::set_content(file, "77 5 INBOX\n0 6 INBOX\n77 x INBOX\n77 7\n77 8 INBOX\n77 9 IN"));
  test::stderr_capture_t capture;
  lifted_marks_t record(file);
  EXPECT_EQ(record.earlier("INBOX"), found_t(77, { 5, 8 }));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: The record of lifted deletion marks ends in an entry cut short"));
  EXPECT_EQ(path::content(file), "77 5 INBOX\n77 8 INBOX\n");
}

// Without a store folder the record lives in memory only.
TEST_F(lifted_marks, without_a_file_the_record_is_kept_in_memory)
{
  lifted_marks_t record("");
  EXPECT_TRUE(record.record("INBOX", 77, { 5 }));
  EXPECT_EQ(record.earlier("INBOX"), found_t(0, {}));
  record.forget("INBOX", 77, { 5 });
}

} // namespace
} // namespace ks
