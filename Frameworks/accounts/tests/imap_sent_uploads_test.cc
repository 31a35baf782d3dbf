#include <accounts/imap_sent_uploads.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <set>

namespace ks {
namespace {

class sent_uploads : public testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/ks-sent-uploads-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _folder = pattern;
    file = _folder + "/Account/Uploads Sent.txt";
  }
  void TearDown() override { path::remove(_folder); }

  std::string file;

private:
  std::string _folder;
};

TEST_F(sent_uploads, the_record_is_on_the_disk_before_the_upload_and_settles_only_at_a_start)
{
  {
    sent_uploads_t record(file);
    EXPECT_FALSE(record.contains(7));
    ASSERT_TRUE(record.record({ 7, 9 }, nullptr));
  }
  EXPECT_EQ(path::content(file), "7\n9\n");

  // Started again: what was sent before is known. An answer learnt in this
  // run stops the search for that message, but it stays in the file: the
  // store that keeps its UID may never be saved.
  sent_uploads_t again(file);
  EXPECT_TRUE(again.contains(7));
  EXPECT_TRUE(again.contains(9));
  EXPECT_FALSE(again.contains(8));
  ASSERT_TRUE(again.record({ 12 }, [](std::int32_t id) { return id == 7; }));
  EXPECT_EQ(path::content(file), "7\n9\n12\n");
  EXPECT_FALSE(again.contains(7));
  EXPECT_EQ(again.ids(), (std::set<std::int32_t>{ 7, 9, 12 }));
  // Sent again in the same run: its new answer is open.
  ASSERT_TRUE(again.record({ 7 }, nullptr));
  EXPECT_TRUE(again.contains(7));

  // The next start settles what the store it opened holds.
  sent_uploads_t third(file);
  ASSERT_TRUE(third.settle([](std::int32_t id) { return id != 9; }));
  EXPECT_EQ(path::content(file), "9\n");
  EXPECT_TRUE(third.contains(9));
  EXPECT_FALSE(third.contains(12));
}

// Uploading 100,000 messages a batch at a time, asking about every id of
// the record at each batch made the batches' cost grow with all that went
// before: only ids whose answer is still open are asked about.
TEST_F(sent_uploads, each_batch_asks_only_about_the_answers_still_open)
{
  sent_uploads_t record(file);
  std::set<std::int32_t> answered;
  std::vector<std::int32_t> asked;
  auto settled = [&](std::int32_t id) {
    asked.push_back(id);
    return answered.contains(id);
  };
  for(std::int32_t batch = 0; batch < 50; ++batch)
  {
    std::vector<std::int32_t> ids;
    for(std::int32_t i = 1; i <= 20; ++i)
      ids.push_back(batch * 20 + i);
    asked.clear();
    ASSERT_TRUE(record.record(ids, settled));
    // The batch before is in flight; every earlier one was answered.
    EXPECT_LE(asked.size(), 20u) << "batch " << batch;
    answered.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(record.ids().size(), 1000u) << "all stay in the record";
  EXPECT_FALSE(record.contains(961)) << "answered before the last batch";
  EXPECT_TRUE(record.contains(1000)) << "the last batch is still open";
  // Sent again: asked about again.
  ASSERT_TRUE(record.record({ 5 }, settled));
  EXPECT_TRUE(record.contains(5));
}

TEST_F(sent_uploads, a_damaged_record_costs_at_most_a_search)
{
  ASSERT_TRUE(path::set_content(file, "5\nfive\n-3\n6x\n\n99999999999\n8\n"));
  sent_uploads_t record(file);
  for(std::int32_t const id : { 5, 8 })
    EXPECT_TRUE(record.contains(id)) << id;
  for(std::int32_t const id : { -3, 6 })
    EXPECT_FALSE(record.contains(id)) << id;

  // A record that cannot be written: said on standard error, kept in memory.
  sent_uploads_t blocked(file + "/below-a-file");
  test::stderr_capture_t capture;
  EXPECT_FALSE(blocked.record({ 4 }, nullptr));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Error: The record of sent uploads could not be written"));
  EXPECT_TRUE(blocked.contains(4));
}

} // namespace
} // namespace ks
