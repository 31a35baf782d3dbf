// The IDLE action against recorded server answers: keep-alives, changes that
// end it, a server that ends IDLE itself, a mailbox that changed before, and
// a server without IDLE.
#include "imap_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

TEST(ImapIdle, ChangesEndTheWait)
{
  struct case_t {
    char const* name;
    std::vector<std::uint32_t> table;
    std::string capabilities;
    std::string answers; // after the NOOP of the selection ("S0 OK")
    std::vector<std::string> commands;
    std::uint64_t minutes_after;
    std::vector<std::uint32_t> changed;
    // The mailbox's modification sequence the action starts with (and its
    // UIDVALIDITY 5), and the one its result records.
    std::uint64_t modseq_before = 0;
    std::uint64_t modseq_after = 0;
  };
  std::vector<case_t> const cases = {
    { "a keep-alive goes on waiting, EXISTS ends", { 3, 7 }, "IMAP4rev1 IDLE",
      "+ idling\r\n* OK still here\r\n* 3 EXISTS\r\nS1 OK\r\n* 3 FETCH (UID 9)\r\nS2 OK\r\nS3 OK\r\n",
      { "NOOP", "IDLE", "DONE", "FETCH 3:* (UID)", "FETCH 3:* (INTERNALDATE)" }, 5, { 9 } },
    { "the server ends IDLE itself: no DONE", { 3, 7 }, "IMAP4rev1 IDLE",
      "+ idling\r\nS1 OK done\r\n+ idling\r\n* 1 EXPUNGE\r\nS2 OK\r\n",
      { "NOOP", "IDLE", "IDLE", "DONE" }, 6, { 3 } },
    { "changes before the wait: no IDLE", { 3, 0 }, "IMAP4rev1 IDLE", "* 2 FETCH (UID 8)\r\nS1 OK\r\nS2 OK\r\n",
      { "NOOP", "FETCH 2:* (UID)", "FETCH 2:* (INTERNALDATE)" }, 5, { 8 } },
    { "a change before the continuation request", { 3, 7 }, "IMAP4rev1 IDLE",
      "* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n+ idling\r\nS1 OK\r\n", { "NOOP", "IDLE", "DONE" }, 5, { 7 } },
    { "no IDLE: a response between polls is handled", { 3, 7 }, "IMAP4rev1",
      "* 3 EXISTS\r\n* 3 FETCH (UID 10)\r\nS1 OK\r\nS2 OK\r\n",
      { "NOOP", "FETCH 3:* (UID)", "FETCH 3:* (INTERNALDATE)" }, 5, { 10 } },
    // Refused though offered: the connection polls instead of ending the
    // action (the account would select and be refused again at each retry).
    { "IDLE refused though offered: polls", { 3, 7 }, "IMAP4rev1 IDLE",
      "S1 BAD no idling here\r\n* 3 EXISTS\r\n* 3 FETCH (UID 10)\r\nS2 OK\r\nS3 OK\r\n",
      { "NOOP", "IDLE", "FETCH 3:* (UID)", "FETCH 3:* (INTERNALDATE)" }, 5, { 10 } },
    { "IDLE refused with NO: polls", { 3, 7 }, "IMAP4rev1 IDLE",
      "S1 NO not for you\r\n* 1 EXPUNGE\r\n", { "NOOP", "IDLE" }, 5, { 3 } },
    // With CONDSTORE the mailbox's modification sequence is asked, then a
    // NOOP whose answer holds every change the STATUS counted: the value
    // covers the changes in the result. A MODSEQ of a FETCH never does.
    { "CONDSTORE: the status before a NOOP covers the changes", { 3, 7 }, "IMAP4rev1 IDLE CONDSTORE",
      "+ idling\r\n* 2 FETCH (UID 7 FLAGS (\\Seen) MODSEQ (30))\r\nS1 OK\r\n"
      "* STATUS INBOX (MESSAGES 2 UIDNEXT 8 UIDVALIDITY 5 HIGHESTMODSEQ 25)\r\nS2 OK\r\n"
      "* 1 FETCH (UID 3 FLAGS () MODSEQ (24))\r\nS3 OK\r\n",
      { "NOOP", "IDLE", "DONE", "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)", "NOOP" }, 5, { 3, 7 },
      10, 25 },
    { "CONDSTORE: a status refused covers nothing", { 3, 7 }, "IMAP4rev1 IDLE CONDSTORE",
      "+ idling\r\n* 1 EXPUNGE\r\nS1 OK\r\nS2 NO not now\r\n",
      { "NOOP", "IDLE", "DONE", "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)" }, 5, { 3 }, 10, 10 },
    { "CONDSTORE: another UIDVALIDITY covers nothing", { 3, 7 }, "IMAP4rev1 IDLE CONDSTORE",
      "+ idling\r\n* 1 EXPUNGE\r\nS1 OK\r\n"
      "* STATUS INBOX (MESSAGES 1 UIDNEXT 8 UIDVALIDITY 6 HIGHESTMODSEQ 25)\r\nS2 OK\r\n",
      { "NOOP", "IDLE", "DONE", "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)" }, 5, { 3 }, 10, 10 },
    { "CONDSTORE: no known modification sequence, nothing asked", { 3, 7 }, "IMAP4rev1 IDLE CONDSTORE",
      "+ idling\r\n* 1 EXPUNGE\r\nS1 OK\r\n", { "NOOP", "IDLE", "DONE" }, 5, { 3 }, 0, 0 },
  };
  for(case_t const& test_case : cases)
  {
    auto action = std::make_shared<imap_action_t>(action_kind::idle, "INBOX");
    action->uidvalidity = 5;
    action->highest_modseq = test_case.modseq_before;
    auto c = test::session_with_table(test_case.table, "S0 OK\r\n" + test_case.answers, action, test_case.capabilities);
    ASSERT_EQ(c->run_action(), 0) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    EXPECT_EQ(c->idle_check_minutes, test_case.minutes_after) << test_case.name;
    EXPECT_FALSE(c->is_idle_running()) << test_case.name;
    std::vector<std::uint32_t> changed;
    for(auto const& entry : c->result().message_updates)
      changed.push_back(entry.first);
    EXPECT_EQ(changed, test_case.changed) << test_case.name;
    EXPECT_EQ(c->result().highest_modseq, test_case.modseq_after) << test_case.name;
  }
}

// Another UIDVALIDITY said unasked while idling (the mailbox renumbered
// under the open session): the UIDs known here name nothing sure any more,
// and the action ends as a renumbering, whether changes of the old
// numbering come before it or after it.
TEST(ImapIdle, ANewUidvalidityWhileIdlingEndsItAsARenumbering)
{
  for(std::string const answers : { "+ idling\r\n* OK [UIDVALIDITY 6] renumbered\r\nS1 OK\r\n",
         "+ idling\r\n* 1 FETCH (FLAGS (\\Seen))\r\n* OK [UIDVALIDITY 6] renumbered\r\n* 1 EXPUNGE\r\nS1 OK\r\n" })
  {
    SCOPED_TRACE(answers);
    auto action = std::make_shared<imap_action_t>(action_kind::idle, "INBOX");
    action->uidvalidity = 5;
    action->last_seen_uid = 7;
    action->mailbox_size = 2;
    auto c = test::session_with_table({ 3, 7 }, "S0 OK\r\n" + answers, action, "IMAP4rev1 IDLE");
    EXPECT_EQ(c->run_action(), imap_code::uidvalidity_changed) << c->get_error_string() << "\n" << test::log_text(*c);
    EXPECT_FALSE(c->is_idle_running());
    EXPECT_THAT(c->get_error_string(), HasSubstr("did not match known value"));
  }
}

TEST(ImapIdle, FailuresEndTheActionWithIdleOff)
{
  // The connection closes while idling, or before IDLE is answered.
  for(std::string const answers : { "+ idling\r\n", "" })
  {
    auto c = test::session_with_table({ 3 }, "S0 OK\r\n" + answers,
      std::make_shared<imap_action_t>(action_kind::idle, "INBOX"), "IMAP4rev1 IDLE");
    EXPECT_NE(c->run_action(), 0) << answers;
    EXPECT_FALSE(c->is_idle_running());
    EXPECT_THAT(test::log_text(*c), Not(HasSubstr("while idling"))) << answers;
  }
}

} // namespace
} // namespace ks
