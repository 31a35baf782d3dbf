// Selecting a mailbox: the fast path, the full synchronisation, the flag
// refresh with CHANGEDSINCE, missing and refused mailboxes; the server's names
// of mailboxes and its namespaces.
#include "imap_test_support.h"

#include <foundation/no_header_value.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using test::log_has;
using test::replaying_session;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

using updates_t = std::vector<std::shared_ptr<message_update_t>>;

// What the account remembers of INBOX: UIDs up to 100, three messages,
// modification sequence 500, flags re-read from UID 50 on.
std::shared_ptr<imap_action_t> known_inbox(std::int32_t kind)
{
  auto action = std::make_shared<imap_action_t>(kind, "INBOX");
  action->uidvalidity = 7;
  action->last_seen_uid = 100;
  action->mailbox_size = 3;
  action->highest_modseq = 500;
  action->first_known_uid = 50;
  return action;
}

name_set_t flags_of(imap_t& c, std::uint32_t uid)
{
  for(auto const& update : c.result().message_updates.at(uid))
  {
    if(update->has_flags())
      return update->get_flags();
  }
  return { "(none)" };
}

// A server that offers CONDSTORE and refuses SELECT with it: selected again
// without, the mailbox is synchronised as on a server without CONDSTORE,
// and the connection does not ask for it again. Failed for it, every
// synchronisation was refused at each retry and nothing was ever fetched.
TEST(ImapSelect, ASelectWithCondstoreRefusedSelectsWithoutIt)
{
  auto const selected = [](int tag) {
    return "* 3 EXISTS\r\n* OK [UIDVALIDITY 7]\r\nD" + std::to_string(tag) + " OK [READ-WRITE] done\r\n"
      + "* 3 FETCH (UID 100)\r\nD" + std::to_string(tag + 1) + " OK\r\n";
  };
  auto c = replaying_session("D0 BAD Error in IMAP command: Unknown command.\r\n" + selected(1),
    known_inbox(action_kind::quick_synchronize_mailbox));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string() << "\n" << test::log_text(*c);
  EXPECT_TRUE(log_has(*c, "Warning: The server refused SELECT with CONDSTORE"));
  // What a server without CONDSTORE is asked.
  auto without = replaying_session(selected(0), known_inbox(action_kind::quick_synchronize_mailbox), "IMAP4rev1 UIDPLUS");
  ASSERT_EQ(without->run_action(), 0) << without->get_error_string();
  auto expected = commands_of(*without);
  expected.insert(expected.begin(), "SELECT INBOX (CONDSTORE)");
  EXPECT_EQ(commands_of(*c), expected);
  EXPECT_FALSE(c->has_capability("CONDSTORE"));
}

TEST(ImapSelect, QuickSyncWithUnchangedModseqOnlyLooksForNewUids)
{
  auto c = replaying_session("* 3 EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [HIGHESTMODSEQ 500]\r\nD0 OK [READ-WRITE] done\r\n"
                             // The server names the last message for "101:*".
                             "* 3 FETCH (UID 100)\r\nD1 OK\r\n"
                             "* 1 FETCH (UID 50 FLAGS (\\Seen))\r\n* 2 FETCH (UID 70 FLAGS ())\r\n"
                             "* 3 FETCH (UID 100 FLAGS (\\Flagged))\r\nD2 OK\r\n",
    known_inbox(action_kind::quick_synchronize_mailbox));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("SELECT INBOX (CONDSTORE)", "UID FETCH 101:* (UID)", "UID FETCH 50:100 (UID FLAGS)"));
  EXPECT_TRUE(log_has(*c, "Condstore-based check (500 > 500) means fast synchronization is enabled"));
  EXPECT_FALSE(c->result().complete);
  EXPECT_TRUE(c->is_mailbox_semi_selected());
  EXPECT_FALSE(c->is_mailbox_selected()) << "the next action selects again";
  EXPECT_THAT(flags_of(*c, 50), ElementsAre("\\Seen"));
  EXPECT_THAT(flags_of(*c, 70), IsEmpty());
  EXPECT_EQ(c->result().message_updates.size(), 3u);
  EXPECT_EQ(c->result().highest_modseq, 500u);
}

// The fast path leaves the server's mailbox selected with a table of mostly
// unknown UIDs. The next action on the connection (IDLE here) completes the
// table with one search where the server can, instead of selecting the
// mailbox again and reading every UID; an answer that does not fit the
// table, a refusal or a server without ESEARCH selects again.
TEST(ImapSelect, TheNextActionCompletesTheTableOfTheFastPathBySearch)
{
  std::string const quick = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [HIGHESTMODSEQ 500]\r\nD0 OK\r\n"
                            "* 3 FETCH (UID 100)\r\nD1 OK\r\nD2 OK\r\n";
  std::string const select_again = "* 3 EXISTS\r\n* OK [HIGHESTMODSEQ 500]\r\nS4 OK\r\nS5 OK\r\n"
                                   "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 100)\r\nS6 OK\r\n"
                                   "S7 OK\r\nS8 OK\r\nS9 OK\r\n";
  char const* const search = "UID SEARCH RETURN (ALL) ALL";
  struct case_t {
    char const* name;
    char const* capabilities;
    std::string transcript;
    std::vector<std::string> commands; // after the quick synchronisation's
    std::vector<std::uint32_t> table;
  } const cases[] = {
    { "every UID in one answer", "IMAP4rev1 CONDSTORE ESEARCH", "* ESEARCH (TAG \"S3\") UID ALL 50,70,100\r\nS3 OK\r\n",
      { search }, { 50, 70, 100 } },
    { "ranges and other items", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") UID COUNT 3 ALL 50,99:100 MIN 50\r\nS3 OK\r\n", { search }, { 50, 99, 100 } },
    { "an expunge after the answer", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") UID ALL 50,70,100\r\n* 2 EXPUNGE\r\nS3 OK\r\n", { search }, { 50, 100 } },
    { "an arrival after the answer", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") UID ALL 50,70,100\r\n* 4 EXISTS\r\nS3 OK\r\n* 4 FETCH (UID 101)\r\nS4 OK\r\nS5 OK\r\n",
      { search, "FETCH 4:* (UID)", "FETCH 4:* (INTERNALDATE)" }, { 50, 70, 100, 101 } },
    { "fewer UIDs than messages", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") UID ALL 50,100\r\nS3 OK\r\n" + select_again,
      { search, "SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)" }, { 50, 70, 100 } },
    { "a known UID elsewhere", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") UID ALL 50,70,99\r\nS3 OK\r\n" + select_again,
      { search, "SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)" }, { 50, 70, 100 } },
    { "sequence numbers, not UIDs", "IMAP4rev1 CONDSTORE ESEARCH",
      "* ESEARCH (TAG \"S3\") ALL 1:3\r\nS3 OK\r\n" + select_again,
      { search, "SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)" }, { 50, 70, 100 } },
    { "refused", "IMAP4rev1 CONDSTORE ESEARCH", "S3 BAD unknown\r\n" + select_again,
      { search, "SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)" }, { 50, 70, 100 } },
    { "no ESEARCH", "IMAP4rev1 CONDSTORE",
      // The tags move one down: no search went out.
      "* 3 EXISTS\r\n* OK [HIGHESTMODSEQ 500]\r\nS3 OK\r\nS4 OK\r\n* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n"
      "* 3 FETCH (UID 100)\r\nS5 OK\r\nS6 OK\r\nS7 OK\r\nS8 OK\r\n",
      { "SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)" }, { 50, 70, 100 } },
  };
  for(case_t const& each : cases)
  {
    auto c = replaying_session(quick + each.transcript, known_inbox(action_kind::quick_synchronize_mailbox), each.capabilities);
    ASSERT_EQ(c->run_action(), 0) << each.name << ": " << c->get_error_string();
    ASSERT_TRUE(c->is_mailbox_semi_selected()) << each.name;
    c->set_action(known_inbox(action_kind::idle));
    ASSERT_EQ(c->select_mailbox(select_option::synchronizing), 0) << each.name << ": " << c->get_error_string();
    std::vector<std::string> const all = commands_of(*c);
    ASSERT_GE(all.size(), 3u) << each.name;
    std::vector<std::string> const after(all.begin() + 3, all.end());
    ASSERT_GE(after.size(), each.commands.size()) << each.name;
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + std::ptrdiff_t(each.commands.size())), each.commands)
      << each.name;
    EXPECT_EQ(c->get_sequence_numbers(), each.table) << each.name;
    EXPECT_TRUE(c->is_mailbox_selected()) << each.name;
  }
}

// A list works on no mailbox: it leaves the server's selection as it is, and
// the selected mailbox's next action (IDLE here) goes on with a NOOP. An
// update of that mailbox that arrives during the list goes into the list's
// result, which applies none: the next action selects the mailbox again,
// comparing it in full, so that the change is not lost.
TEST(ImapSelect, AListKeepsTheSelectionUnlessTheSelectedMailboxChangesMeanwhile)
{
  std::string const list = "* LIST () \".\" INBOX\r\n";
  std::string const select_again = "* 3 EXISTS\r\n* OK [HIGHESTMODSEQ 501]\r\nS1 OK\r\nS2 OK\r\n"
                                   "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 100)\r\nS3 OK\r\n"
                                   "S4 OK\r\nS5 OK\r\nS6 OK\r\n";
  struct case_t {
    char const* name;
    std::string transcript; // the list's answers, then the next action's
    char const* next;       // the next action's first command
  } const cases[] = {
    { "nothing changed", list + "A0 OK\r\nS1 OK\r\n", "NOOP" },
    { "an expunge", "* 2 EXPUNGE\r\n" + list + "A0 OK\r\n" + select_again, "SELECT INBOX (CONDSTORE)" },
    { "a flag change", list + "* 1 FETCH (FLAGS (\\Seen))\r\nA0 OK\r\n" + select_again, "SELECT INBOX (CONDSTORE)" },
    { "a new message", "* 4 EXISTS\r\n" + list + "A0 OK\r\n" + select_again, "SELECT INBOX (CONDSTORE)" },
  };
  for(case_t const& c : cases)
  {
    auto session = test::session_with_table({ 50, 70, 100 }, c.transcript,
      std::make_shared<imap_action_t>(action_kind::list_mailboxes, std::string()));
    ASSERT_EQ(session->run_action(), 0) << c.name << ": " << session->get_error_string();
    session->set_action(known_inbox(action_kind::idle));
    ASSERT_EQ(session->select_mailbox(select_option::synchronizing), 0) << c.name << ": " << session->get_error_string();
    std::vector<std::string> const all = commands_of(*session);
    ASSERT_GE(all.size(), 2u) << c.name;
    EXPECT_EQ(all[1], c.next) << c.name;
    EXPECT_TRUE(session->is_mailbox_selected()) << c.name;
  }
}

// A full listing whose UIDNEXT went back below the UIDs known here, every
// listed UID below it (a server restored from a backup, which gives the
// UIDs of the messages it lost to the next ones): the UIDs known here name
// nothing sure any more, as under a new UIDVALIDITY. A UIDNEXT below UIDs
// the server lists itself, a UIDNEXT not known before, or one that did not
// go back leave the listing as it is.
TEST(ImapSelect, AUidnextGoneBackBelowKnownUidsIsTakenAsANewNumbering)
{
  struct case_t {
    char const* name;
    std::uint32_t planned_uidnext;
    std::uint32_t uidnext;
    std::vector<std::uint32_t> listed;
    int code;
  } const cases[] = {
    { "gone back below known UIDs", 101, 80, { 50, 70 }, imap_code::uids_given_again },
    { "gone back to the last known UID", 101, 100, { 50, 70 }, imap_code::uids_given_again },
    { "gone back, the server listing UIDs above it", 101, 80, { 50, 70, 100 }, result_code::success },
    { "gone back, still above every known UID", 120, 101, { 50, 70 }, result_code::success },
    { "not known before", 0xFFFFFFFF, 80, { 50, 70 }, result_code::success },
    { "not gone back", 101, 101, { 50, 70 }, result_code::success },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    std::string transcript = "* " + std::to_string(each.listed.size()) + " EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [UIDNEXT "
      + std::to_string(each.uidnext) + "]\r\nC0 OK\r\nC1 OK\r\n";
    std::string flags;
    for(std::size_t i = 0; i < each.listed.size(); ++i)
    {
      std::string const n = std::to_string(i + 1), uid = std::to_string(each.listed[i]);
      transcript += "* " + n + " FETCH (UID " + uid + ")\r\n";
      flags += "* " + n + " FETCH (UID " + uid + " FLAGS ())\r\n";
    }
    transcript += "C2 OK\r\nC3 OK\r\n" + flags + "C4 OK\r\n";
    auto action = known_inbox(action_kind::synchronize_mailbox);
    action->uidnext = each.planned_uidnext;
    auto c = replaying_session(transcript, action, "IMAP4rev1 UIDPLUS");
    EXPECT_EQ(c->run_action(), each.code) << c->get_error_string() << "\n" << test::log_text(*c);
    if(each.code == imap_code::uids_given_again)
    {
      EXPECT_TRUE(log_has(*c, "below UIDs known here"));
      EXPECT_FALSE(c->result().complete) << "no UID known here may be taken as gone";
    }
    else
      EXPECT_TRUE(c->result().complete);
  }
}

// The quick synchronisation's fast path reads only past the last known
// UID: a mailbox whose UIDNEXT went back below it, with as many messages as
// before (one the server lost, one it had expunged back), looks unchanged
// there. It is listed in full instead, and the UIDs known here taken as a
// new numbering.
TEST(ImapSelect, AQuickSyncWhoseUidnextWentBackListsTheMailbox)
{
  // What the fast path would have asked: "101:*", which names the last
  // message, UID 99, and the count is the one known.
  std::string const transcript = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [UIDNEXT 100]\r\nD0 OK\r\nD1 OK\r\n"
                                 "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 99)\r\nD2 OK\r\n"
                                 "D3 OK\r\n";
  auto action = known_inbox(action_kind::quick_synchronize_mailbox);
  action->uidnext = 101;
  auto c = replaying_session(transcript, action, "IMAP4rev1 UIDPLUS");
  EXPECT_EQ(c->run_action(), imap_code::uids_given_again) << c->get_error_string() << "\n" << test::log_text(*c);
  EXPECT_THAT(commands_of(*c),
    ElementsAre("SELECT INBOX", "NOOP", "UID FETCH 1:* (UID)", "UID FETCH 101:* (INTERNALDATE)"));
  EXPECT_TRUE(log_has(*c, "below UIDs known here"));
}

TEST(ImapSelect, QuickSyncWithChangesReadsTheWholeTable)
{
  auto c = replaying_session("* 4 EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [HIGHESTMODSEQ 600]\r\nD0 OK done\r\n"
                             "D1 OK\r\n"
                             "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 100)\r\n* 4 FETCH (UID 101)\r\nD2 OK\r\n"
                             "* 4 FETCH (UID 101 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\nD3 OK\r\n"
                             "* 2 FETCH (UID 70 FLAGS (\\Seen) MODSEQ (600))\r\nD4 OK\r\n"
                             "* 1 FETCH (UID 50 FLAGS ())\r\n* 2 FETCH (UID 70 FLAGS (\\Seen))\r\n"
                             "* 3 FETCH (UID 100 FLAGS ())\r\nD5 OK\r\n",
    known_inbox(action_kind::quick_synchronize_mailbox));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c),
    ElementsAre("SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)", "UID FETCH 101:* (INTERNALDATE)",
      "UID FETCH 1:100 (UID FLAGS) (CHANGEDSINCE 500)", "UID FETCH 50:100 (UID FLAGS)"));
  EXPECT_TRUE(log_has(*c, "Condstore-based check (600 > 500) means fast synchronization is disabled"));
  imap_result_t const& result = c->result();
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(c->is_mailbox_selected());
  EXPECT_EQ(result.highest_modseq, 600u);
  EXPECT_THAT(result.message_updates.at(101), IsEmpty()) << "a new message, to be fetched";
  EXPECT_THAT(result.internal_dates, ElementsAre(Pair(101u, "17-Jul-1996 02:44:25 -0700")));
  EXPECT_THAT(flags_of(*c, 70), ElementsAre("\\Seen"));
  EXPECT_EQ(c->get_action()->kind, action_kind::quick_synchronize_mailbox);
  EXPECT_EQ(static_cast<imap_action_t&>(*c->get_action()).last_seen_uid, 101u);
}

// A server that offers CONDSTORE and refuses CHANGEDSINCE: the flags are
// fetched again without it, as a server without CONDSTORE is asked, and the
// connection does not send it again. Failed for it, the synchronisation was
// refused at every retry, and new mail was never seen.
TEST(ImapSelect, FlagsRefusedWithChangedsinceAreFetchedWithoutIt)
{
  auto c = replaying_session("* 4 EXISTS\r\n* OK [UIDVALIDITY 7]\r\n* OK [HIGHESTMODSEQ 600]\r\nD0 OK done\r\n"
                             "D1 OK\r\n"
                             "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 100)\r\n* 4 FETCH (UID 101)\r\nD2 OK\r\n"
                             "* 4 FETCH (UID 101 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\nD3 OK\r\n"
                             "D4 BAD Error in IMAP command: Unknown command.\r\n"
                             "* 1 FETCH (UID 50 FLAGS ())\r\n* 2 FETCH (UID 70 FLAGS (\\Seen))\r\n"
                             "* 3 FETCH (UID 100 FLAGS ())\r\nD5 OK\r\n",
    known_inbox(action_kind::quick_synchronize_mailbox));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string() << "\n" << test::log_text(*c);
  EXPECT_THAT(commands_of(*c),
    ElementsAre("SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (UID)", "UID FETCH 101:* (INTERNALDATE)",
      "UID FETCH 1:100 (UID FLAGS) (CHANGEDSINCE 500)", "UID FETCH 1:100 (UID FLAGS)"));
  EXPECT_TRUE(log_has(*c, "Warning: The server refused CHANGEDSINCE"));
  EXPECT_TRUE(c->result().complete);
  EXPECT_THAT(flags_of(*c, 70), ElementsAre("\\Seen"));
  EXPECT_THAT(flags_of(*c, 50), IsEmpty());
  EXPECT_FALSE(c->has_capability("CONDSTORE"));
}

TEST(ImapSelect, QuickSyncOfTheSelectedMailboxRefreshesWithNoop)
{
  auto c = replaying_session("* 3 EXISTS\r\nD0 OK\r\n"
                             "* 1 FETCH (UID 50)\r\n* 2 FETCH (UID 70)\r\n* 3 FETCH (UID 100)\r\nD1 OK\r\n"
                             "D2 OK\r\n* 3 FETCH (UID 100 FLAGS (\\Seen) MODSEQ (501))\r\nD3 OK\r\nD4 OK\r\n",
    known_inbox(action_kind::quick_synchronize_mailbox));
  ASSERT_EQ(c->write_command_and_read_responses("SELECT INBOX"), 0);
  ASSERT_EQ(c->write_command_and_read_responses("UID FETCH 1:* (UID)"), 0);
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  c->retrieve_and_reset_data();
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("SELECT INBOX", "UID FETCH 1:* (UID)", "NOOP",
                                 "UID FETCH 1:100 (UID FLAGS) (CHANGEDSINCE 500)", "UID FETCH 50:100 (UID FLAGS)"));
  EXPECT_THAT(flags_of(*c, 100), ElementsAre("\\Seen"));
  EXPECT_EQ(c->result().highest_modseq, 501u) << "the CHANGEDSINCE answer covers every known message";
}

TEST(ImapSelect, FullSyncOfAnEmptyMailbox)
{
  auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
  auto c = replaying_session("* 0 EXISTS\r\n* OK [UIDVALIDITY 9]\r\nC0 OK\r\nC1 OK\r\n", action, "IMAP4rev1");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("SELECT INBOX", "NOOP"));
  EXPECT_TRUE(c->result().complete);
  EXPECT_THAT(c->result().message_updates, IsEmpty());
  EXPECT_EQ(action->uidvalidity, 9u);
}

TEST(ImapSelect, FirstFullSyncLearnsEveryUidWithItsDate)
{
  auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
  auto c = replaying_session("* 2 EXISTS\r\n* OK [HIGHESTMODSEQ 9]\r\nC0 OK\r\nC1 OK\r\n"
                             "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
                             "* 2 FETCH (UID 6 INTERNALDATE \"18-Jul-1996 02:44:25 -0700\")\r\nC2 OK\r\n",
    action);
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("SELECT INBOX (CONDSTORE)", "NOOP", "UID FETCH 1:* (INTERNALDATE)"));
  EXPECT_TRUE(c->result().complete);
  EXPECT_THAT(c->result().message_updates, ElementsAre(Pair(4u, IsEmpty()), Pair(6u, IsEmpty())));
  EXPECT_EQ(c->result().internal_dates.size(), 2u);
  EXPECT_THAT(c->get_internal_dates(), IsEmpty()) << "a listing's dates are not kept for the selection";
  EXPECT_EQ(action->last_seen_uid, 6u);
}

// A complete listing tells the account that every stored message missing
// from it left the server: a server that announces messages and then leaves
// some of their UIDs out must not pass for one that listed them all, or the
// stored copies of the messages it skipped would be removed. A message that
// arrives during the listing is asked for before the listing counts.
TEST(ImapSelect, FullSyncIsCompleteOnlyWithEveryUidKnown)
{
  struct case_t {
    char const* name;
    std::uint32_t last_seen_uid;
    std::string transcript;
    int code;
    std::uint32_t unnamed;           // the first message without a UID, after a failure
    std::vector<std::uint32_t> uids; // of the result, when it is complete
  };
  std::string const select = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7]\r\nC0 OK\r\nC1 OK\r\n";
  case_t const cases[] = {
    { "a message in the middle never named", 100,
      select + "* 1 FETCH (UID 50)\r\n* 3 FETCH (UID 100)\r\nC2 OK\r\nC3 OK\r\n", result_code::internal, 2, {} },
    { "only the last message named", 100, select + "* 3 FETCH (UID 100)\r\nC2 OK\r\nC3 OK\r\n", result_code::internal, 1,
      {} },
    { "a first listing that names the last of three", 0,
      select + "* 3 FETCH (UID 6 INTERNALDATE \"18-Jul-1996 02:44:25 -0700\")\r\nC2 OK\r\n", result_code::internal, 1, {} },
    { "a message arriving during the listing", 0,
      select
        + "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
          "* 2 FETCH (UID 5 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
          "* 3 FETCH (UID 6 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n* 4 EXISTS\r\nC2 OK\r\n"
          "* 4 FETCH (UID 9)\r\nC3 OK\r\n* 4 FETCH (INTERNALDATE \"19-Jul-1996 02:44:25 -0700\")\r\nC4 OK\r\n",
      0, 0, { 4, 5, 6, 9 } },
  };
  for(case_t const& c : cases)
  {
    auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
    action->uidvalidity = 7;
    action->last_seen_uid = c.last_seen_uid;
    action->mailbox_size = 3;
    auto session = replaying_session(c.transcript, action, "IMAP4rev1");
    EXPECT_EQ(session->run_action(), c.code) << c.name << ": " << session->get_error_string();
    imap_result_t const& result = session->result();
    EXPECT_EQ(result.complete, c.code == 0) << c.name;
    if(c.code != 0)
    {
      EXPECT_THAT(session->get_error_string(),
        testing::HasSubstr("did not report the UID of message " + std::to_string(c.unnamed) + " "))
        << c.name;
      EXPECT_FALSE(session->is_mailbox_selected()) << c.name;
      continue;
    }
    std::vector<std::uint32_t> uids;
    for(auto const& [uid, updates] : result.message_updates)
      uids.push_back(uid);
    EXPECT_EQ(uids, c.uids) << c.name;
    EXPECT_EQ(session->get_sequence_numbers(), c.uids) << c.name;
  }
}

TEST(ImapSelect, MissingAndRefusedMailboxes)
{
  struct case_t {
    std::int32_t kind;
    imap_t::select_options_t options;
    char const* transcript;
    int code;
    std::vector<std::string> commands;
  } const cases[] = {
    // Nothing to synchronise in a mailbox that is not there.
    { action_kind::synchronize_mailbox, 5, "C0 NO [NONEXISTENT] No such mailbox\r\n", 0, { "SELECT INBOX" } },
    { action_kind::fetch_bodies, 4, "E0 NO [NONEXISTENT] No such mailbox\r\n", imap_code::nonexistent, { "SELECT INBOX" } },
    { action_kind::append_messages, 8, "G0 NO [NONEXISTENT] x\r\nG1 OK\r\nG2 OK\r\n* 0 EXISTS\r\nG3 OK\r\nG4 OK\r\n", 0,
      { "SELECT INBOX", "CREATE INBOX", "SUBSCRIBE INBOX", "SELECT INBOX", "NOOP" } },
    { action_kind::append_messages, 8, "G0 NO [NONEXISTENT] x\r\nG1 OK\r\nG2 OK\r\nG3 NO [NONEXISTENT] x\r\n",
      imap_code::nonexistent, { "SELECT INBOX", "CREATE INBOX", "SUBSCRIBE INBOX", "SELECT INBOX" } },
    { action_kind::fetch_bodies, 4, "E0 NO Permission denied\r\n", imap_code::select_refused, { "SELECT INBOX" } },
    { action_kind::fetch_bodies, 4, "E0 BAD Unknown\r\n", imap_code::bad, { "SELECT INBOX" } },
  };
  for(case_t const& each : cases)
  {
    auto c = replaying_session(each.transcript, std::make_shared<imap_action_t>(each.kind, "INBOX"), "IMAP4rev1");
    EXPECT_EQ(c->select_mailbox(each.options), each.code) << each.transcript;
    EXPECT_EQ(commands_of(*c), each.commands) << each.transcript;
    if(each.code == imap_code::select_refused)
      EXPECT_EQ(c->get_error_string(), "Failed to select mailbox 'INBOX'");
  }
}

TEST(ImapSelect, NamesFollowTheServersDelimiter)
{
  struct case_t {
    char const* key;
    char const* transcript;
    char const* capabilities;
    char const* name;
    std::vector<std::string> commands;
  } const cases[] = {
    { "Archive/2023", "* LIST (\\Noselect) \".\" \"\"\r\nA0 OK\r\n", "IMAP4rev1", "Archive.2023", { "LIST Archive \"\"" } },
    { "Entwürfe/Alt", "* LIST (\\Noselect) \"/\" \"\"\r\nA0 OK\r\n", "IMAP4rev1", "\"Entw&APw-rfe/Alt\"",
      { "LIST \"Entw&APw-rfe\" \"\"" } },
    { "My Box", "", "IMAP4rev1", "\"My Box\"", {} },
    { "Ünïcode", "", "IMAP4rev1", "\"&ANw-n&AO8-code\"", {} },
    // No answer to the LIST: the personal namespace knows.
    { "a/b", "A0 OK\r\n* NAMESPACE ((\"\" \".\")) NIL NIL\r\nA1 OK\r\n", "IMAP4rev1 NAMESPACE", "a.b",
      { "LIST a \"\"", "NAMESPACE" } },
    { "a/b", "A0 OK\r\n* NAMESPACE ((\"\" NIL)) NIL NIL\r\nA1 OK\r\n* LIST () \"-\" a\r\nA2 OK\r\n", "IMAP4rev1 NAMESPACE",
      "a-b", { "LIST a \"\"", "NAMESPACE", "LIST \"\" a" } },
    { "a/b", "A0 BAD no\r\n", "IMAP4rev1", "\"a/b\"", { "LIST a \"\"" } },
  };
  for(case_t const& each : cases)
  {
    auto c = replaying_session(each.transcript, std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""),
      each.capabilities);
    std::string name;
    ASSERT_EQ(c->resolve_mailbox_name(each.key, name), 0) << each.key << ": " << c->get_error_string();
    EXPECT_EQ(name, each.name) << each.key;
    EXPECT_EQ(commands_of(*c), each.commands) << each.key;
    EXPECT_THAT(c->result().mailboxes, IsEmpty()) << "the probes are not reported";
  }

  auto refused = replaying_session("A0 NO go away\r\n", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  std::string name;
  EXPECT_EQ(refused->resolve_mailbox_name("x/y", name), imap_code::no);
  EXPECT_EQ(refused->get_error_string(), "Failed to obtain the hierarchy delimiter of non-existing mailbox “x” (x/y).");

  auto unknown = replaying_session("A0 BAD no\r\n", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_EQ(unknown->resolve_mailbox_name("x/y", name), 0);
  EXPECT_TRUE(log_has(*unknown, "Warning: Unexpectedly unable to determine hierarchy delimiter."));
}

TEST(ImapSelect, Namespaces)
{
  auto none = replaying_session("* NAMESPACE NIL NIL NIL\r\nA0 OK\r\n",
    std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""), "IMAP4rev1 NAMESPACE");
  ASSERT_EQ(none->read_namespaces(), 0);
  EXPECT_THAT(none->get_personal_namespaces(), ElementsAre(Pair("", '\0')));
  EXPECT_THAT(none->result().private_namespaces, ElementsAre(""));

  // Offered and refused: read as a server without namespaces, and the list
  // goes on. Failed for it, the list was refused at every retry, and the
  // account never synchronised. The server is not asked again.
  for(char const* answer : { "A0 BAD Error in IMAP command: Unknown command.\r\n", "A0 NO not here\r\n" })
  {
    auto refused = replaying_session(answer, std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""),
      "IMAP4rev1 NAMESPACE");
    ASSERT_EQ(refused->read_namespaces(), 0) << answer;
    EXPECT_THAT(refused->get_personal_namespaces(), ElementsAre(Pair("", '\0')));
    EXPECT_TRUE(log_has(*refused, "Warning: The server refused NAMESPACE"));
    ASSERT_EQ(refused->read_namespaces(), 0);
    EXPECT_THAT(commands_of(*refused), ElementsAre("NAMESPACE"));
  }

  auto action = std::make_shared<imap_action_t>(action_kind::list_mailboxes, "");
  action->namespace_response = "((\"INBOX.\" \".\")) NIL ((\"Shared.\" \".\"))";
  auto custom = replaying_session("", action, "IMAP4rev1");
  ASSERT_EQ(custom->read_namespaces(), 0);
  EXPECT_THAT(custom->get_personal_namespaces(), ElementsAre(Pair("INBOX", '.')));
  EXPECT_THAT(custom->get_shared_namespaces(), ElementsAre(Pair("Shared", '.')));
  EXPECT_THAT(custom->result().private_namespaces, ElementsAre("INBOX"));
  EXPECT_TRUE(log_has(*custom, "Using custom namespace response: '((\"INBOX.\" \".\")) NIL ((\"Shared.\" \".\"))'."));
  EXPECT_THAT(commands_of(*custom), IsEmpty());

  action->namespace_response = "((\"INBOX.\" \".\")) broken";
  auto broken = replaying_session("", action, "IMAP4rev1");
  ASSERT_EQ(broken->read_namespaces(), 0);
  EXPECT_THAT(broken->get_personal_namespaces(), ElementsAre(Pair("", '\0')));
  EXPECT_TRUE(log_has(*broken, "Warning: Failed to parse custom namespace response:"));

  EXPECT_EQ(prefix_for_namespace({ "INBOX", '.' }), "INBOX.");
  EXPECT_EQ(prefix_for_namespace({ "INBOX", '\0' }), "INBOX");
  EXPECT_EQ(prefix_for_namespace({ "", '.' }), "\"\"");
  EXPECT_EQ(prefix_for_namespace({ "Shared Folders", '/' }), "\"Shared Folders/\"");
}

TEST(ImapSelect, CreatingAMailbox)
{
  auto created = replaying_session("K0 OK\r\nK1 OK\r\n* LSUB () \".\" New\r\nK2 OK\r\n",
    std::make_shared<imap_action_t>(action_kind::create_mailbox, "New"));
  ASSERT_EQ(created->create_mailbox_name("New", "New"), 0);
  EXPECT_THAT(commands_of(*created), ElementsAre("CREATE New", "SUBSCRIBE New", "LSUB \"\" New"));
  EXPECT_TRUE(created->result().mailboxes.at("New").subscribed);

  // CREATE and SUBSCRIBE refused, and LIST does not know it: it is not there.
  auto missing = replaying_session("K0 NO x\r\nK1 NO y\r\nK2 OK\r\n",
    std::make_shared<imap_action_t>(action_kind::create_mailbox, "New"));
  EXPECT_EQ(missing->create_mailbox_name("New", "New"), imap_code::no);
  EXPECT_THAT(commands_of(*missing), ElementsAre("CREATE New", "SUBSCRIBE New", "LIST \"\" New"));

  auto exists = replaying_session("K0 NO [ALREADYEXISTS] x\r\nK1 NO y\r\n* LIST () \".\" New\r\nK2 OK\r\nK3 OK\r\n",
    std::make_shared<imap_action_t>(action_kind::create_mailbox, "New"));
  EXPECT_EQ(exists->create_mailbox_name("New", "New"), 0);
}

} // namespace
} // namespace ks
