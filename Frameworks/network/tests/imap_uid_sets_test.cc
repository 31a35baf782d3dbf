// UID sets of commands, the UIDs of an action, the UIDs of new messages, the
// search for a message just uploaded, and the flags a mailbox keeps.
#include "imap_test_support.h"

#include <network/imap_helpers.h>

#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using test::log_has;
using test::log_text;
using test::replaying_session;
using test::session_with_table;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Each pair is a UID and the size the client expects for that message; a size of 0 means that
// there is nothing to compare.
std::shared_ptr<imap_action_t> action_with(std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_sizes,
  std::int32_t kind = action_kind::store_flags)
{
  auto action = std::make_shared<imap_action_t>(kind, "INBOX");
  action->uid_sizes = std::move(uid_sizes);
  return action;
}

TEST(ImapUidSets, TextsJoinMessagesThatAreNeighboursInTheMailbox)
{
  // The table puts UIDs 3, 7, 8, 12 and 15 at positions 1 to 5, followed by two messages whose
  // UIDs are unknown. Ranges follow these positions, not the numeric distance: 3, 7, 8 and 12 fill
  // positions 1 to 4 and become 3:12, while 3, 8 and 15 sit at 1, 3 and 5 and stay apart.
  auto c = session_with_table({ 3, 7, 8, 12, 15, 0, 0 }, "", action_with({}));
  struct case_t {
    std::vector<std::uint32_t> uids;
    char const* text;
  } const cases[] = {
    { { 7, 8, 12, 3 }, "3:12" },
    { { 3, 8, 15 }, "3,8,15" },
    { { 8, 12, 15 }, "8:15" },
    { { 15, 12, 12 }, "12:15" },
    // A UID the table does not know never becomes part of a range.
    { { 3, 5, 7 }, "3,5,7" },
    { { 15, 16 }, "15,16" },
    { {}, "" },
  };
  // The input may be unsorted and hold duplicates: 15, 12, 12 becomes 12:15. The unknown 5 in 3,
  // 5, 7 even keeps the neighbours 3 and 7 from joining.
  for(case_t const& each : cases)
    EXPECT_EQ(c->uids_string_for_uids(each.uids), each.text) << testing::PrintToString(each.uids);
}

TEST(ImapUidSets, VanishedUidsFailOnlyTheFirstRun)
{
  // UID 99 is not in the table. On a first run that fails the whole action, although 3 and 7 are
  // still there.
  auto first = session_with_table({ 3, 7, 8 }, "", action_with({ { 3, 0 }, { 7, 0 }, { 99, 0 } }));
  std::vector<std::uint32_t> uids;
  std::string text;
  EXPECT_EQ(first->prepare_uids_for_current_action(uids, text), imap_code::uids_vanished);
  EXPECT_FALSE(first->get_error_string().empty());

  auto action = action_with({ { 3, 0 }, { 7, 0 }, { 99, 0 } });
  // With a retry already counted, the missing UID is dropped with a note and the action goes on
  // with the rest.
  action->retry_count = 1;
  auto again = session_with_table({ 3, 7, 8 }, "", action);
  test::stderr_capture_t capture;
  ASSERT_EQ(again->prepare_uids_for_current_action(uids, text), 0);
  EXPECT_THAT(uids, ElementsAre(3u, 7u));
  EXPECT_EQ(text, "3:7");
  EXPECT_THAT(capture.text(), HasSubstr("Note: UID 99 does not exist in mailbox (INBOX)\n"));

  // Gmail moves messages between its mailboxes all the time.
  auto gmail = session_with_table({ 3, 7, 8 }, "", action_with({ { 8, 0 }, { 99, 0 } }));
  // For Gmail a missing UID is tolerated without any retry. The result also shows that the output
  // list is replaced, since 3 and 7 from the previous call are gone.
  gmail->set_gmail(true);
  ASSERT_EQ(gmail->prepare_uids_for_current_action(uids, text), 0);
  EXPECT_THAT(uids, ElementsAre(8u));

  auto none = session_with_table({ 3 }, "", action_with({ { 4, 0 } }));
  none->set_gmail(true);
  // When no UID is left the call still succeeds, so a caller has to check for an empty set before
  // it builds a command from the text.
  ASSERT_EQ(none->prepare_uids_for_current_action(uids, text), 0);
  EXPECT_THAT(uids, IsEmpty());
  EXPECT_EQ(text, "");
}

TEST(ImapUidSets, LongSetsAreHalvedUntilTheyFit)
{
  std::vector<std::uint32_t> table;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scattered;
  for(std::uint32_t uid = 1; uid <= 4000; ++uid)
  {
    table.push_back(uid);
    // Odd UIDs are never neighbours in a table that holds every UID, so no range can shorten the
    // text.
    if(uid % 2 == 1)
      scattered.emplace_back(uid, 0);
  }
  auto c = session_with_table(table, "", action_with(scattered));
  std::vector<std::uint32_t> uids;
  std::string text;
  ASSERT_EQ(c->prepare_uids_for_current_action(uids, text), 0);
  // The set shrinks from 2000 through 1000, 500 and 250 to 125, keeping the front part. The 250
  // UIDs up to 499 would need 695 digits and 249 commas, 944 characters; the 125 up to 249 need
  // 320 and 124, which is 444.
  EXPECT_EQ(uids.size(), 125u);
  EXPECT_EQ(uids.back(), 249u);
  EXPECT_LE(text.size(), 900u);
  EXPECT_TRUE(text.starts_with("1,3,5,")) << text;
  EXPECT_TRUE(log_has(*c, "Reduced set of UIDs from 2000 to 125"));
  EXPECT_THAT(commands_of(*c), IsEmpty()) << "no size check without the safety catch";
}

// Runs in a child process, where the exit code is the only thing handed back: 0 for success,
// otherwise the number of the check that failed.
int safety_catch_compares_sizes()
{
  // Must come before the first session, because the process reads the setting once and keeps that
  // value.
  vez::defaults::set("KsIMAPSafetyCatchEnabled", true);
  // UID 10 differs by 9 bytes (1000 against 1009), which is tolerated. UID 12 has an expected size
  // of 0, so the server's 77 is not held against it.
  auto pass = session_with_table({ 10, 11, 12 },
    "* 1 FETCH (UID 10 RFC822.SIZE 1009)\r\n* 3 FETCH (UID 12 RFC822.SIZE 77)\r\nF0 OK\r\n",
    action_with({ { 10, 1000 }, { 12, 0 } }));
  std::vector<std::uint32_t> uids;
  std::string text;
  if(pass->prepare_uids_for_current_action(uids, text) != 0)
    return 1;
  if(commands_of(*pass) != std::vector<std::string>{ "UID FETCH 10,12 (RFC822.SIZE)" })
    return 2;

  // A difference of 11 bytes for UID 10 is too large. UID 11 matches exactly, yet the error text
  // lists the sizes of both messages.
  auto fail = session_with_table({ 10, 11, 12 },
    "* 1 FETCH (UID 10 RFC822.SIZE 1011)\r\n* 2 FETCH (UID 11 RFC822.SIZE 500)\r\nF0 OK\r\n",
    action_with({ { 10, 1000 }, { 11, 500 } }));
  if(fail->prepare_uids_for_current_action(uids, text) != imap_code::size_mismatch)
    return 3;
  if(fail->get_error_string()
    != "Unexpected large mismatch detected between local/server size of a message in the mailbox “INBOX” (1000 500 != "
       "1011 500).")
    return 4;
  // The sizes stay for the account.
  if(!fail->result().message_updates.at(10).front()->has_size())
    return 5;

  // No expected size is known at all, so asking the server would be pointless and no command goes
  // out.
  auto without_sizes = session_with_table({ 10 }, "", action_with({ { 10, 0 } }));
  if(without_sizes->prepare_uids_for_current_action(uids, text) != 0 || !commands_of(*without_sizes).empty())
    return 6;
  return 0;
}

TEST(ImapUidSets, SafetyCatchComparesSizes)
{
  // In a fresh process: the setting is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program anew for the child, so no earlier test can have
  // read the setting there. Any output on stderr is accepted.
  EXPECT_EXIT(std::exit(safety_catch_compares_sizes()), testing::ExitedWithCode(0), testing::_);
}

TEST(ImapUidSets, NewMessagesGetTheirUidsAndDates)
{
  // The answers under F0 supply the missing UIDs and those under F1 the dates, matching the order
  // of the two commands.
  auto c = session_with_table({ 1, 2, 3 },
    "* 4 FETCH (UID 8)\r\n* 5 FETCH (UID 9)\r\nF0 OK\r\n"
    "* 4 FETCH (INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n* 5 FETCH (INTERNALDATE NIL)\r\nF1 OK\r\n",
    action_with({}));
  // The announcement is fed in by hand. It grows the table from three to five messages, and 4 is
  // the first without a UID, hence the commands start at 4.
  c->set_response("* 5 EXISTS");
  ASSERT_EQ(c->parse_tagged_response("none"), 0);
  ASSERT_EQ(c->fetch_new_uids(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("FETCH 4:* (UID)", "FETCH 4:* (INTERNALDATE)"));
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(1u, 2u, 3u, 8u, 9u));
  auto const& updates = c->result().message_updates;
  ASSERT_EQ(updates.size(), 2u) << "new messages without data";
  EXPECT_THAT(updates.at(8), IsEmpty());
  EXPECT_THAT(updates.at(9), IsEmpty());
  // The NIL date of UID 9 leaves no entry rather than an empty string.
  EXPECT_THAT(c->result().internal_dates,
    ElementsAre(std::pair<std::uint32_t const, std::string>(8, "17-Jul-1996 02:44:25 -0700")));

  // Nothing to ask when every UID is known.
  ASSERT_EQ(c->fetch_new_uids(), 0);
  EXPECT_EQ(commands_of(*c).size(), 2u);
}

TEST(ImapUidSets, NewMessagesWhoseUidsNeverComeFail)
{
  // Both commands succeed, but messages 4 and 5 still have no UID. An OK from the server is
  // therefore not enough to report success.
  auto silent = session_with_table({ 1, 2, 3 }, "F0 OK\r\nF1 OK\r\n", action_with({}));
  silent->set_response("* 5 EXISTS");
  ASSERT_EQ(silent->parse_tagged_response("none"), 0);
  EXPECT_EQ(silent->fetch_new_uids(), result_code::internal);
  EXPECT_EQ(silent->get_error_string(), "Failed to fetch all new messages in “INBOX”.");

  // A server that announces one more message with every answer and never its
  // UID: the rounds end.
  std::string endless;
  for(int round = 0; round < 200; ++round)
  {
    // Round 0 announces 5 messages under F0 and ends with F1, round 1 announces 6 under F2 and
    // ends with F3. Something is thus always missing after a round.
    endless += "* " + std::to_string(5 + round) + " EXISTS\r\nF" + std::to_string(2 * round) + " OK\r\n";
    endless += "F" + std::to_string(2 * round + 1) + " OK\r\n";
  }
  auto growing = session_with_table({ 1, 2, 3 }, endless, action_with({}));
  growing->set_response("* 4 EXISTS");
  ASSERT_EQ(growing->parse_tagged_response("none"), 0);
  EXPECT_EQ(growing->fetch_new_uids(), result_code::internal);
  EXPECT_THAT(growing->get_error_string(), HasSubstr("kept announcing new messages"));
  // A round sends two commands, so this count shows that the limit ended the loop and not the end
  // of the transcript.
  EXPECT_EQ(commands_of(*growing).size(), 2u * imap_limit::max_new_uid_rounds);
}

// Lets the caller choose the date, which the helper in the support header fixes. The number in
// braces must be the exact byte count of the header, line ends included: 21 for the id a@x. A
// wrong count would make the reader split the answer in the wrong place.
std::string message_id_answer(std::uint32_t n, std::uint32_t uid, std::string const& id, std::string const& date)
{
  std::string const header = "Message-ID: <" + id + ">\r\n\r\n";
  return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER.FIELDS (MESSAGE-ID)] {"
    + std::to_string(header.size()) + "}\r\n" + header + " INTERNALDATE \"" + date + "\")\r\n";
}

TEST(ImapUidSets, SearchFindsUploadedCopiesByMessageIdAndDate)
{
  std::string const early = "01-Jan-2024 10:00:00 +0000";
  std::string const late = "02-Jan-2024 10:00:00 +0000";
  auto c = session_with_table({ 5, 6, 7, 8 },
    "G0 OK\r\n" + message_id_answer(2, 6, "a@x", early) + message_id_answer(3, 7, "a@x", late)
      + message_id_answer(4, 8, "b@x", late) + "G1 OK\r\n",
    action_with({}, action_kind::append_messages));
  std::set<std::uint32_t> taken;
  std::uint32_t uid = 0;
  // UIDs 6 and 7 both carry a@x. The date decides for 7, although 6 comes first.
  ASSERT_EQ(c->search_for_message(false, late, "a@x", 5, taken, uid), 0) << c->get_error_string();
  EXPECT_EQ(uid, 7u);
  EXPECT_THAT(commands_of(*c),
    ElementsAre("NOOP", "UID FETCH 6:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE)"))
    << "looking must not mark messages as read";
  EXPECT_TRUE(log_has(*c, "Found UID 7 with matching data (a@x/02-Jan-2024 10:00:00 +0000)."));

  // The same again: the date-matching copy is taken, the other one is next.
  ASSERT_EQ(c->search_for_message(false, late, "a@x", 5, taken, uid), 0);
  EXPECT_EQ(uid, 6u);
  // Both copies are in the taken set now. Finding nothing is not an error: the call returns 0 and
  // reports it through a UID of 0.
  ASSERT_EQ(c->search_for_message(false, no_header_value, "a@x", 5, taken, uid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_TRUE(log_has(*c, "Failed to find UID matching data (a@x/-)."));
  // UIDs at or below the floor are not candidates.
  ASSERT_EQ(c->search_for_message(false, no_header_value, "b@x", 8, taken, uid), 0);
  EXPECT_EQ(uid, 0u);
  // The search itself adds what it finds to the set, so passing the same set again keeps two
  // uploads from claiming one copy.
  EXPECT_THAT(taken, ElementsAre(6u, 7u));
  EXPECT_EQ(commands_of(*c).size(), 2u) << "later searches reuse the list";
}

// A UID FETCH may be answered with EXPUNGE between its responses: the
// messages after the expunged one move down, and a Message-ID read before
// belongs to the UID its response named, not to whatever message holds its
// old number afterwards (the upload would be taken for another message).
// In the other mailbox, where nothing is counted, a number that comes again
// names another message.
TEST(ImapUidSets, MessageIdsBelongToTheUidsTheirResponsesNamed)
{
  std::string const date = "01-Jan-2024 10:00:00 +0000";
  // Message 2 is UID 6 at first. Expunging message 1 moves UID 7 down to number 2, so the second
  // answer repeats the number with another id. Filed by number, b@x would replace a@x.
  auto selected = session_with_table({ 5, 6, 7 },
    "G0 OK\r\n" + message_id_answer(2, 6, "a@x", date) + "* 1 EXPUNGE\r\n" + message_id_answer(2, 7, "b@x", date)
      + "G1 OK\r\n",
    action_with({}, action_kind::append_messages));
  std::set<std::uint32_t> taken;
  std::uint32_t uid = 0;
  ASSERT_EQ(selected->search_for_message(false, no_header_value, "a@x", 5, taken, uid), 0)
    << selected->get_error_string();
  EXPECT_EQ(uid, 6u);
  ASSERT_EQ(selected->search_for_message(false, no_header_value, "b@x", 5, taken, uid), 0);
  EXPECT_EQ(uid, 7u);

  auto destination = session_with_table({},
    "G0 OK\r\n" + message_id_answer(2, 20, "a@x", date) + message_id_answer(2, 21, "b@x", date) + "G1 OK\r\n",
    action_with({}, action_kind::append_messages));
  destination->set_destination_mailbox(true);
  // UIDs count per mailbox, so those taken in INBOX mean nothing in the destination.
  taken.clear();
  ASSERT_EQ(destination->search_for_message(true, no_header_value, "a@x", 19, taken, uid), 0)
    << destination->get_error_string();
  EXPECT_EQ(uid, 20u);
}

TEST(ImapUidSets, PermittedFlagsTakeTheServersSpelling)
{
  auto c = session_with_table({ 1 }, "", action_with({}));
  c->set_response("[PERMANENTFLAGS (\\seen \\Deleted)]");
  ASSERT_EQ(c->parse_response_code(), 0);
  // Flags are compared without regard to case and returned as the server wrote them. $Work is
  // dropped because the list does not name it.
  EXPECT_THAT(c->permitted_subset_of_flags({ "\\Seen", "$Work" }), ElementsAre("\\seen"));
  // The entry \* lets clients create new keywords, so $Work now passes unchanged.
  c->set_response("[PERMANENTFLAGS (\\seen \\Deleted \\*)]");
  ASSERT_EQ(c->parse_response_code(), 0);
  EXPECT_THAT(c->permitted_subset_of_flags({ "\\Seen", "$Work" }), ElementsAre("\\seen", "$Work"));
}

TEST(ImapUidSets, LabelsAndNumbersForCommandsAndLogs)
{
  std::vector<std::string> labels = { "Work", "My Label", "Ärger", "a\"b" };
  // Labels are encoded in place. A plain word stays bare, a space calls for quotes, a quote inside
  // gets a backslash, and Ä becomes &AMQ- in modified UTF-7.
  encode_gm_labels(labels);
  EXPECT_THAT(labels, ElementsAre("Work", "\"My Label\"", "\"&AMQ-rger\"", "\"a\\\"b\""));
  EXPECT_EQ(string_of_numbers(std::vector<std::uint32_t>{ 1, 20, 300 }), "1 20 300");
  EXPECT_EQ(string_of_numbers(std::set<int>{}), "");
  std::uint64_t const before = get_real_time();
  // The bound equals 1.6 billion seconds, a moment in 2020; a clock returning whole seconds would
  // fall far below it.
  EXPECT_GT(before, 160'000'000'000ull) << "hundredths of a second since 1970";
  // Both readings may fall into the same hundredth, so equal values are accepted.
  EXPECT_GE(get_real_time(), before);
}

} // namespace
} // namespace ks
