// The body fetch: timed batches, vanished messages, incomplete answers, and
// the way from a failing server through retries to a placeholder message.
#include "imap_test_support.h"

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using test::log_has;
using test::session_with_table;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

std::vector<std::uint32_t> uids_up_to(std::uint32_t count)
{
  std::vector<std::uint32_t> uids;
  for(std::uint32_t uid = 1; uid <= count; ++uid)
    uids.push_back(uid);
  return uids;
}

std::shared_ptr<imap_action_t> fetch_of(std::vector<std::uint32_t> const& uids, std::uint64_t retry_count = 0)
{
  std::set<std::uint32_t> const set(uids.begin(), uids.end());
  auto action = std::make_shared<imap_action_t>(action_kind::fetch_bodies, "INBOX", set);
  action->retry_count = retry_count;
  return action;
}

std::string raw_message(std::uint32_t uid)
{
  return "Subject: Message " + std::to_string(uid) + "\r\n\r\nBody " + std::to_string(uid) + "\r\n";
}

// The answers to a body fetch of the messages first..last (sequence number =
// UID), completed with the tag.
std::string bodies(std::uint32_t first, std::uint32_t last, std::string const& tag)
{
  std::string text;
  for(std::uint32_t uid = first; uid <= last; ++uid)
  {
    std::string const raw = raw_message(uid);
    text += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE "
      + std::to_string(raw.size()) + " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n";
  }
  return text + tag + " OK\r\n";
}

std::string flags(std::uint32_t first, std::uint32_t last, std::string const& tag)
{
  std::string text;
  for(std::uint32_t uid = first; uid <= last; ++uid)
    text += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen))\r\n";
  return text + tag + " OK\r\n";
}

bool complete(imap_t& c, std::uint32_t uid)
{
  auto const& updates = c.result().message_updates;
  auto const found = updates.find(uid);
  if(found == updates.end())
    return false;
  bool body = false;
  bool size = false;
  bool flags = false;
  for(auto const& record : found->second)
  {
    body = body || record->has_body_part();
    size = size || record->has_size();
    flags = flags || record->has_flags();
  }
  return body && size && flags;
}

TEST(ImapBodyFetch, BatchesGrowWithTheServersSpeed)
{
  auto c = session_with_table(uids_up_to(30),
    "E0 OK\r\n" + bodies(1, 10, "E1") + flags(1, 10, "E2") + bodies(11, 30, "E3") + flags(11, 30, "E4"),
    fetch_of(uids_up_to(30)));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c),
    ElementsAre("NOOP", "UID FETCH 1:10 (UID BODY.PEEK[] RFC822.SIZE)", "UID FETCH 1:10 (FLAGS)",
      "UID FETCH 11:30 (UID BODY.PEEK[] RFC822.SIZE)", "UID FETCH 11:30 (FLAGS)"));
  for(std::uint32_t uid = 1; uid <= 30; ++uid)
    EXPECT_TRUE(complete(*c, uid)) << uid;
  for(auto const& record : c->result().message_updates.at(7))
  {
    if(record->has_body_part())
    {
      auto const body = record->get_body_part();
      EXPECT_EQ(std::string(body->header_begin, body->body_end), "Subject: Message 7\n\nBody 7\n");
    }
  }
}

// Another client's flag change reaches a download as an untagged FETCH,
// ahead of the message's body. One flags record per message holds the
// server's latest answer (the fetch of the flags after the bodies), and the
// body comes with it: the account stores the message first and applies the
// flags to it, whatever order the records stand in.
TEST(ImapBodyFetch, AFlagChangeHeardDuringTheDownloadKeepsTheLatestFlags)
{
  std::string const change = "* 3 FETCH (FLAGS ($Churn) MODSEQ (12))\r\n";
  std::string const latest = "* 3 FETCH (UID 3 FLAGS ($Churn \\Seen))\r\n";
  auto c = session_with_table(uids_up_to(3), "E0 OK\r\n" + change + bodies(1, 3, "E1") + latest + flags(1, 2, "E2"),
    fetch_of(uids_up_to(3)));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_TRUE(complete(*c, 3));
  std::size_t flag_records = 0;
  for(auto const& record : c->result().message_updates.at(3))
  {
    if(!record->has_flags())
      continue;
    ++flag_records;
    EXPECT_THAT(record->get_flags(), ElementsAre("$Churn", "\\Seen"));
  }
  EXPECT_EQ(flag_records, 1u);
  // One message's MODSEQ is not the mailbox's: a lower change of another
  // message may still be unreported, and the next CHANGEDSINCE must ask for it.
  EXPECT_EQ(c->result().highest_fetched_modseq, 12u);
  EXPECT_LT(c->result().highest_modseq, 12u);
}

// One run holds a bounded amount of message text: it stops starting batches
// once the budget is used, sizes the last ones to what is left of it, and
// leaves the rest of the UIDs to the next run. The stored texts here are
// 27 bytes (UIDs 1-9) and 29 bytes (10 and up).
TEST(ImapBodyFetch, ARunStopsAtItsByteBudget)
{
  struct case_t {
    std::uint64_t budget;
    std::string answers;
    std::vector<std::string> commands;
    std::uint32_t last_fetched;
  };
  std::string const body = " (UID BODY.PEEK[] RFC822.SIZE)";
  std::vector<case_t> const cases = {
    // 272 bytes after the first batch: over the budget, nothing more.
    { 200, bodies(1, 10, "E1") + flags(1, 10, "E2"), { "NOOP", "UID FETCH 1:10" + body, "UID FETCH 1:10 (FLAGS)" }, 10 },
    // 78 bytes left at 27 per message: two; 20 bytes left: one; then over.
    { 350, bodies(1, 10, "E1") + flags(1, 10, "E2") + bodies(11, 12, "E3") + flags(11, 12, "E4") + bodies(13, 13, "E5")
        + flags(13, 13, "E6"),
      { "NOOP", "UID FETCH 1:10" + body, "UID FETCH 1:10 (FLAGS)", "UID FETCH 11:12" + body, "UID FETCH 11:12 (FLAGS)",
        "UID FETCH 13" + body, "UID FETCH 13 (FLAGS)" },
      13 },
  };
  for(case_t const& test : cases)
  {
    vez::defaults::set("KsIMAPFetchByteBudget", test.budget);
    auto c = session_with_table(uids_up_to(30), "E0 OK\r\n" + test.answers, fetch_of(uids_up_to(30)));
    int const code = c->run_action();
    vez::defaults::remove("KsIMAPFetchByteBudget");
    ASSERT_EQ(code, 0) << c->get_error_string();
    EXPECT_EQ(commands_of(*c), test.commands) << test.budget;
    for(std::uint32_t uid = 1; uid <= 30; ++uid)
    {
      EXPECT_EQ(complete(*c, uid), uid <= test.last_fetched) << test.budget << " " << uid;
      if(uid > test.last_fetched)
        EXPECT_EQ(c->result().message_updates.count(uid), 0u) << test.budget << " " << uid;
    }
  }
}

TEST(ImapBodyFetch, VanishedMessagesAreReportedNotAskedFor)
{
  auto c = session_with_table({ 1, 2, 3 }, "E0 OK\r\n" + bodies(2, 3, "E1") + flags(2, 3, "E2"), fetch_of({ 2, 3, 7 }));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c),
    ElementsAre("NOOP", "UID FETCH 2:3 (UID BODY.PEEK[] RFC822.SIZE)", "UID FETCH 2:3 (FLAGS)"));
  EXPECT_TRUE(log_has(*c, "Warning: Asked to fetch for non-existing message with UID 7 (presumably deleted on the server)."));
  auto const& seven = c->result().message_updates.at(7);
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_TRUE(seven.front()->is_expunged());
}

// A message deleted on the server while its body is fetched is gone, not a
// failed download: its removal reaches the account, and a batch whose
// messages all went is no failure to retry.
TEST(ImapBodyFetch, MessagesExpungedDuringTheFetchAreReportedGone)
{
  std::string const raw = raw_message(2);
  std::string const second = "* 1 FETCH (UID 2 RFC822.SIZE " + std::to_string(raw.size()) + " BODY[] {"
    + std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n";
  auto c = session_with_table({ 1, 2, 3 },
    "E0 OK\r\n* 1 EXPUNGE\r\n" + second + "E1 OK\r\n* 1 FETCH (UID 2 FLAGS (\\Seen))\r\nE2 OK\r\n",
    fetch_of({ 1, 2 }));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_TRUE(complete(*c, 2));
  auto const& one = c->result().message_updates.at(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.front()->is_expunged());

  auto all = session_with_table({ 1, 2, 3 }, "E0 OK\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\nE1 OK\r\nE2 OK\r\n", fetch_of({ 1, 2 }));
  ASSERT_EQ(all->run_action(), 0) << all->get_error_string();
  for(std::uint32_t const uid : { 1u, 2u })
  {
    auto const& records = all->result().message_updates.at(uid);
    ASSERT_EQ(records.size(), 1u) << uid;
    EXPECT_TRUE(records.front()->is_expunged()) << uid;
  }
}

TEST(ImapBodyFetch, IncompleteMessagesAreLeftForLater)
{
  std::string const partial = "* 1 FETCH (UID 1 RFC822.SIZE 5 BODY[] {5}\r\nA: b\n)\r\n"
                              "* 2 FETCH (UID 2 RFC822.SIZE 5)\r\n"
                              "* 3 FETCH (UID 3 RFC822.SIZE 5 BODY[] {5}\r\nA: b\n)\r\nE1 OK\r\n";
  auto c = session_with_table(uids_up_to(3), "E0 OK\r\n" + partial + flags(1, 3, "E2"), fetch_of(uids_up_to(3)));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_TRUE(complete(*c, 1));
  EXPECT_TRUE(complete(*c, 3));
  EXPECT_THAT(c->result().message_updates.at(2), IsEmpty());
  EXPECT_TRUE(log_has(*c, "Warning: Missing body data after fetch command (1004) for UID 2."));

  auto nothing = session_with_table(uids_up_to(3), "E0 OK\r\nE1 OK\r\n" + flags(1, 3, "E2"), fetch_of(uids_up_to(3)));
  EXPECT_EQ(nothing->run_action(), imap_code::nothing_fetched);
  EXPECT_EQ(nothing->get_error_string(), "Failed to fetch data for 3 messages.");
}

// Runs 0 and 1 of a failing fetch: the server answers two messages and fails.
TEST(ImapBodyFetch, AFailureMakesTheNextRunFetchOneMessage)
{
  std::string const failing = "* 1 FETCH (UID 1 RFC822.SIZE 5 BODY[] {5}\r\nA: b\n)\r\n"
                              "* 2 FETCH (UID 2 RFC822.SIZE 5)\r\nE1 NO [UNAVAILABLE] Try later\r\n";
  auto action = fetch_of(uids_up_to(20));
  auto first = session_with_table(uids_up_to(20), "E0 OK\r\n" + failing, action);
  EXPECT_EQ(first->run_action(), imap_code::retry_fetch);
  EXPECT_EQ(first->get_error_string(), "Failed fetching message(s).");
  EXPECT_TRUE(log_has(*first, "Warning: Retrying fetch after error (1001)."));
  EXPECT_EQ(first->get_single_fetch_count(), 2u);

  action->retry_count = 1;
  auto second = session_with_table(uids_up_to(20), "E0 OK\r\n" + bodies(1, 1, "E1") + flags(1, 1, "E2"), action);
  ASSERT_EQ(second->run_action(), 0) << second->get_error_string();
  EXPECT_THAT(commands_of(*second), ElementsAre("NOOP", "UID FETCH 1 (UID BODY.PEEK[] RFC822.SIZE)", "UID FETCH 1 (FLAGS)"));
  EXPECT_TRUE(complete(*second, 1));
  EXPECT_EQ(second->result().message_updates.size(), 1u) << "one message per run";
}

TEST(ImapBodyFetch, RepeatedFailuresEndInAPlaceholder)
{
  auto action = fetch_of(uids_up_to(3), 2);
  auto third = session_with_table(uids_up_to(3), "E0 OK\r\nE1 NO Broken\r\n", action);
  EXPECT_EQ(third->run_action(), imap_code::retry_fetch);
  EXPECT_TRUE(action->fetch_failed_repeatedly);
  EXPECT_EQ(third->get_error_string(), "Failed fetching message repeatedly.");
  EXPECT_TRUE(third->log_this_action);
  EXPECT_FALSE(log_has(*third, "Selecting mailbox")) << "the log starts afresh";

  // The server's words may hold anything, a code fence and a link included.
  action->retry_count = 3;
  auto fourth = session_with_table(uids_up_to(3),
    "E0 OK\r\nE1 NO [SERVERBUG] ~~~~ ![x](http://tracker.example/x.png)\r\n", action);
  fourth->set_hostname("imap.example.org");
  ASSERT_EQ(fourth->run_action(), 0) << fourth->get_error_string();
  EXPECT_THAT(commands_of(*fourth), ElementsAre("NOOP", "UID FETCH 1 (UID BODY.PEEK[] RFC822.SIZE)"));
  auto const& records = fourth->result().message_updates.at(1);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_TRUE(records[0]->has_body_part());
  ASSERT_TRUE(records[1]->has_flags());
  EXPECT_THAT(records[1]->get_flags(), IsEmpty());
  EXPECT_TRUE(records[2]->did_fail());
  EXPECT_EQ(fourth->result().message_updates.size(), 1u);

  auto const placeholder = records[0]->get_body_part();
  // The mark that keeps a placeholder from ever being uploaded.
  EXPECT_EQ(header_value_or(placeholder->get_header("x-kestrion-dummy-message", ""), ""), "full");
  EXPECT_EQ(header_value_or(placeholder->get_header("subject", ""), ""), "Unexpected server response");
  std::string const text(placeholder->body_begin, placeholder->body_end);
  EXPECT_THAT(text, HasSubstr("could not fetch the message with UID 1 in the mailbox “INBOX” in the account "
                              "“imap.example.org”."));
  EXPECT_THAT(text, HasSubstr("\n\tServer response: “E1 NO [SERVERBUG] ~~~~ ![x](http://tracker.example/x.png)”."));
  // The log tail stays inside a fence that its tildes cannot close.
  std::size_t const fence = text.find("\n~~~~~\n");
  ASSERT_NE(fence, std::string::npos) << text;
  EXPECT_NE(text.find("S: E1 NO [SERVERBUG] ~~~~", fence), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n~~~~~\n")) << text;
}

TEST(ImapBodyFetch, AStoppedJobMakesNoPlaceholder)
{
  auto action = fetch_of(uids_up_to(3), 3);
  action->fetch_failed_repeatedly = true;
  auto c = session_with_table(uids_up_to(3), "E0 OK\r\nE1 NO Broken\r\n", action);
  c->set_terminating(true);
  EXPECT_EQ(c->run_action(), imap_code::no);
  EXPECT_THAT(c->result().message_updates, IsEmpty());
}

} // namespace
} // namespace ks
