// Copying and moving messages against recorded server answers: the UIDs of
// the copies from COPYUID, and from a search in the destination where
// COPYUID does not pair up.
#include "imap_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::message_id_answer;

using test::commands_of;
using testing::ElementsAre;

std::shared_ptr<imap_action_t> copy(std::vector<std::uint32_t> const& uids)
{
  auto action = std::make_shared<imap_action_t>(action_kind::copy_messages, "INBOX");
  for(std::uint32_t const uid : uids)
    action->uid_sizes.emplace_back(uid, 0);
  action->destination_mailbox = "Archive";
  action->destination_known = true;
  action->message_id_by_old_uid = { { 3, "a@x" }, { 7, "b@x" } };
  action->destination_last_seen_uid = 19;
  return action;
}

TEST(ImapCopy, CopiesPairWithTheirSources)
{
  std::string const dates = "* 1 FETCH (UID 3 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
                            "* 2 FETCH (UID 7 INTERNALDATE \"01-Jan-2024 11:00:00 +0000\")\r\nH2 OK\r\n";
  std::string const search = "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE RFC822.SIZE)";
  struct case_t {
    char const* name;
    char const* capabilities;
    std::string answer; // to the COPY or MOVE and what follows
    std::vector<std::string> commands;
    std::vector<std::uint32_t> expunged;
    bool all_mail = false;
  };
  std::vector<case_t> const cases = {
    // A range in COPYUID that also covers UIDs without a message.
    { "range", "IMAP4rev1 UIDPLUS", "H1 OK [COPYUID 9 3:7 20:21] done\r\n", { "NOOP", "UID COPY 3:7 Archive" }, {} },
    { "move", "IMAP4rev1 UIDPLUS MOVE", "* OK [COPYUID 9 3,7 20:21] moving\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\nH1 OK\r\n",
      { "NOOP", "UID MOVE 3:7 Archive" }, { 3, 7 } },
    // COPYUID that names fewer copies than were made: each is looked for.
    { "search", "IMAP4rev1 UIDPLUS", "H1 OK [COPYUID 9 3 20] done\r\n" + dates + "* 2 EXISTS\r\nH3 OK\r\nH4 OK\r\n"
        + message_id_answer(1, 20, "a@x") + message_id_answer(2, 21, "b@x") + "H5 OK\r\n",
      { "NOOP", "UID COPY 3:7 Archive", "UID FETCH 3:7 (INTERNALDATE)", "SELECT Archive", "NOOP",
        "UID FETCH 20:* " + search },
      {} },
    // COPYUID that names messages other than those copied (the other two of
    // the mailbox): their copies would be taken for those messages' own.
    { "others", "IMAP4rev1 UIDPLUS", "H1 OK [COPYUID 9 8,12 20:21] done\r\n" + dates + "* 2 EXISTS\r\nH3 OK\r\nH4 OK\r\n"
        + message_id_answer(1, 20, "a@x") + message_id_answer(2, 21, "b@x") + "H5 OK\r\n",
      { "NOOP", "UID COPY 3:7 Archive", "UID FETCH 3:7 (INTERNALDATE)", "SELECT Archive", "NOOP",
        "UID FETCH 20:* " + search },
      {} },
    // MOVE offered and refused: done as a COPY, whose source the account
    // deletes, instead of failing the action for it to be tried again.
    { "move refused", "IMAP4rev1 UIDPLUS MOVE", "H1 BAD Unknown command\r\nH2 OK [COPYUID 9 3,7 20:21] done\r\n",
      { "NOOP", "UID MOVE 3:7 Archive", "UID COPY 3:7 Archive" }, {} },
    // Gmail: a refused MOVE is done again as a COPY; what leaves All Mail has
    // left the account.
    { "gmail", "IMAP4rev1 UIDPLUS MOVE X-GM-EXT-1", "H1 NO [ALERT] try again\r\nH2 OK [COPYUID 9 3,7 20:21] done\r\n",
      { "NOOP", "UID MOVE 3:7 Archive", "UID COPY 3:7 Archive" }, { 3, 7 }, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto action = copy({ 3, 7 });
    action->is_all_mail = c.all_mail;
    auto session = test::session_with_table({ 3, 7, 8, 12 }, "H0 OK\r\n" + c.answer, action, c.capabilities);
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string() << "\n" << test::log_text(*session);
    EXPECT_EQ(commands_of(*session), c.commands);
    auto& result = session->result();
    EXPECT_THAT(result.source_uids, ElementsAre(3u, 7u));
    EXPECT_THAT(result.destination_uids, ElementsAre(20u, 21u));
    for(std::uint32_t const uid : c.expunged)
    {
      ASSERT_EQ(result.message_updates.count(uid), 1u) << uid;
      EXPECT_TRUE(result.message_updates.at(uid).back()->is_expunged()) << uid;
    }
    if(!c.expunged.empty() && !c.all_mail)
      EXPECT_THAT(session->get_sequence_numbers(), ElementsAre(8u, 12u));
  }
}

// Without COPYUID a copy is the message of its Message-ID and its size: a
// stranger's message under the same id that came in first is passed over.
// The sizes come with the Message-IDs, in the one command of the batch: a
// command of its own for each copy was a round trip a message, minutes for
// a large move over a slow link.
TEST(ImapCopy, WithoutCopyuidTheSizesComeWithTheMessageIds)
{
  auto action = copy({ 3, 7 });
  action->uid_sizes = { { 3, 100 }, { 7, 200 } };
  std::string const answer = "H1 OK done\r\n"
                             "* 1 FETCH (UID 3 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
                             "* 2 FETCH (UID 7 INTERNALDATE \"01-Jan-2024 11:00:00 +0000\")\r\nH2 OK\r\n"
                             "* 3 EXISTS\r\nH3 OK\r\nH4 OK\r\n"
    + message_id_answer(1, 20, "a@x", 999) + message_id_answer(2, 21, "a@x", 100) + message_id_answer(3, 22, "b@x", 200)
    + "H5 OK\r\n";
  auto session = test::session_with_table({ 3, 7, 8, 12 }, "H0 OK\r\n" + answer, action, "IMAP4rev1");
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string() << "\n" << test::log_text(*session);
  EXPECT_THAT(commands_of(*session),
    ElementsAre("NOOP", "UID COPY 3:7 Archive", "UID FETCH 3:7 (INTERNALDATE)", "SELECT Archive", "NOOP",
      "UID FETCH 20:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE RFC822.SIZE)"));
  EXPECT_THAT(session->result().source_uids, ElementsAre(3u, 7u));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(21u, 22u));
}

// A move whose record could not be written sends no UID MOVE or COPY.
TEST(ImapCopy, NothingMovesWithoutItsRecordOnTheDisk)
{
  auto action = copy({ 3, 7 });
  action->before_upload = [] { return false; };
  auto session = test::session_with_table({ 3, 7, 8, 12 }, "H0 OK\r\n", action, "IMAP4rev1 UIDPLUS MOVE");
  EXPECT_EQ(session->run_action(), imap_code::temporary);
  EXPECT_EQ(commands_of(*session), std::vector<std::string>{ "NOOP" });
  EXPECT_TRUE(session->result().destination_uids.empty());
  EXPECT_THAT(session->get_sequence_numbers(), ElementsAre(3u, 7u, 8u, 12u));
}

TEST(ImapCopy, ACopyNotFoundIsReportedWithUidZero)
{
  // No COPYUID, one Message-ID unknown to the action, one without a copy:
  // neither takes another message's UID.
  auto action = copy({ 3, 7 });
  action->message_id_by_old_uid.erase(7);
  auto session = test::session_with_table({ 3, 7, 8, 12 },
    "H0 OK\r\nH1 OK done\r\nH2 OK\r\n* 1 EXISTS\r\nH3 OK\r\nH4 OK\r\n" + message_id_answer(1, 20, "other@x")
      + "H5 OK\r\n",
    action, "IMAP4rev1");
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
  EXPECT_THAT(session->result().source_uids, ElementsAre(3u, 7u));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(0u, 0u));
}

TEST(ImapCopy, CopiesMadeAreNeverReportedAsAFailure)
{
  // The server made the copies but did not say their UIDs, and looking for
  // them fails: a failure would make the account copy them once more.
  struct case_t {
    char const* name;
    std::string answers;
  };
  for(case_t const& c : std::vector<case_t>{ { "refused", "H0 OK\r\nH1 OK done\r\nH2 BAD no\r\n" },
        { "connection lost", "H0 OK\r\nH1 OK done\r\n" } })
  {
    SCOPED_TRACE(c.name);
    auto session = test::session_with_table({ 3, 7, 8, 12 }, c.answers, copy({ 3, 7 }), "IMAP4rev1");
    EXPECT_EQ(session->run_action(), 0) << session->get_error_string();
    EXPECT_THAT(session->result().source_uids, ElementsAre(3u, 7u));
    EXPECT_THAT(session->result().destination_uids, ElementsAre(0u, 0u));
  }
}

} // namespace
} // namespace ks
