/*
 * Checks the containers in which server responses are collected: a result maps each UID to a list
 * of update records, and each record says which kinds of data it carries. The has_ methods come
 * first and the getters second, because a getter for data that a record lacks aborts. The tests
 * cover empty results, grouping by UID, the text that dump writes to stderr and the aborts.
 */
#include <network/connection_result.h>

#include <network/action.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(ConnectionResult, FreshImapResultReportsNothing)
{
  imap_result_t result;
  EXPECT_TRUE(result.message_updates.empty());
  EXPECT_FALSE(result.complete);
  EXPECT_FALSE(result.complete_set_of_mailboxes);
  EXPECT_EQ(result.highest_modseq, 0u);
}

TEST(ConnectionResult, RecordsAnswerOnlyForWhatTheyCarry)
{
  imap_result_t result;
  auto flags = std::make_shared<message_flags_update_t>();
  // Marks the flags as reported without adding one. This keeps "the server sent an empty set"
  // apart from "the server said nothing about flags".
  flags->set_has_flags();
  result.add_message_update(7, flags);
  result.add_message_update(7, std::make_shared<message_size_t>(1234));
  result.add_message_update(9, std::make_shared<message_expunge_t>());

  ASSERT_EQ(result.message_updates[7].size(), 2u);
  message_update_t const& first = *result.message_updates[7][0];
  EXPECT_TRUE(first.has_flags()) << "an empty flag set that is valid: every flag was removed";
  EXPECT_TRUE(first.get_flags().empty());
  EXPECT_FALSE(first.has_gm_labels());
  EXPECT_FALSE(first.has_size());
  EXPECT_EQ(result.message_updates[7][1]->get_size(), 1234u);

  message_update_t const& expunge = *result.message_updates[9][0];
  EXPECT_TRUE(expunge.is_expunged());
  EXPECT_FALSE(expunge.has_flags() || expunge.has_gm_labels() || expunge.has_size() || expunge.has_body_part()
    || expunge.did_fail());
  EXPECT_TRUE(message_failure_t().did_fail());
}

// Responses in any order of UIDs: ascending (the usual), the same UID again,
// one below the last, a new one above it.
TEST(ConnectionResult, EachUidKeepsItsRecordsInWhateverOrderTheyCome)
{
  imap_result_t result;
  // The second number counts the arrivals from 1 to 9, so it shows the order in which records were
  // added. UID 8 comes second, third and seventh and must end up with 2, 3, 7.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> const arrivals{ { 5, 1 }, { 8, 2 }, { 8, 3 }, { 3, 4 }, { 5, 5 },
    { 12, 6 }, { 8, 7 }, { 12, 8 }, { 1, 9 } };
  for(auto const& [uid, size] : arrivals)
    result.updates_for(uid).push_back(std::make_shared<message_size_t>(size));
  std::map<std::uint32_t, std::vector<std::uint32_t>> seen;
  for(auto const& [uid, records] : result.message_updates)
  {
    for(auto const& record : records)
      seen[uid].push_back(record->get_size());
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> const expected{ { 1, { 9 } }, { 3, { 4 } }, { 5, { 1, 5 } },
    { 8, { 2, 3, 7 } }, { 12, { 6, 8 } } };
  EXPECT_EQ(seen, expected);
  // Asking for a UID creates its entry. The five UIDs from the arrivals therefore become six on
  // the next line.
  EXPECT_TRUE(result.updates_for(20).empty()) << "a new UID starts empty";
  EXPECT_EQ(result.message_updates.size(), 6u);
}

TEST(ConnectionResult, FlagsAreCaseInsensitiveAndDumpLeavesOutLabels)
{
  message_flags_update_t update;
  update.flags.insert("\\Seen");
  // Equal to the first spelling when case is ignored, so it is not added, and dump later prints
  // "\Seen" as first inserted.
  update.flags.insert("\\SEEN");
  update.flags.insert("$Label1");
  update.gm_labels.insert("Work");
  update.set_has_gm_labels();
  EXPECT_EQ(update.flags.size(), 2u);
  // Has to exist before the dump calls, since it collects what they write to stderr.
  test::stderr_capture_t capture;
  update.dump();
  message_size_t(42).dump();
  EXPECT_EQ(capture.text(), " Flags:\n  $Label1\n  \\Seen\n Size: 42\n");
}

TEST(ConnectionResultDeathTest, AskingForDataARecordDoesNotCarryAborts)
{
  message_expunge_t expunge;
  EXPECT_DEATH(expunge.get_flags(), testing::HasSubstr("No flags in this class"));
  EXPECT_DEATH(expunge.get_body_part(), testing::HasSubstr("No body_part in this class"));
}

} // namespace
} // namespace ks
