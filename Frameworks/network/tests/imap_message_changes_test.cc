// Storing flags with their verification, and deleting messages with and
// without UIDPLUS, against recorded server answers.
#include "imap_test_support.h"

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Tags of the actions' commands: the letter of the kind and a counter.
constexpr char const* store_tag = "F";
constexpr char const* delete_tag = "I";

std::string ok(char const* letter, int counter)
{
  return std::string(letter) + std::to_string(counter) + " OK\r\n";
}

std::shared_ptr<imap_action_t> action_with(std::int32_t kind, std::vector<std::uint32_t> const& uids)
{
  auto action = std::make_shared<imap_action_t>(kind, "INBOX");
  for(std::uint32_t const uid : uids)
    action->uid_sizes.emplace_back(uid, 0);
  return action;
}

// A selected INBOX with messages 3, 7, 8 and 12 that keeps the system flags
// and any keyword.
std::shared_ptr<imap_t> session(std::string const& transcript, std::shared_ptr<imap_action_t> action,
  std::string const& capabilities = "IMAP4rev1 UIDPLUS")
{
  std::string const flags = "* OK [PERMANENTFLAGS (\\Seen \\Flagged \\Deleted \\Draft \\*)]\r\n";
  auto c = test::replaying_session(flags + test::table_responses({ 3, 7, 8, 12 }) + transcript, std::move(action),
    capabilities);
  EXPECT_EQ(c->read_and_parse_responses("T", false), 0) << c->get_error_string();
  c->retrieve_and_reset_data();
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  return c;
}

TEST(ImapStoreFlags, FlagsAreStoredAndReadBack)
{
  auto action = action_with(action_kind::store_flags, { 3, 7 });
  action->flags_to_add = { "\\Seen", "$Work", "bad word", "x)y", "" };
  action->flags_to_remove = { "\\Flagged", "Ünicode" };
  auto c = session(ok(store_tag, 0) + ok(store_tag, 1) + ok(store_tag, 2)
      + "* 1 FETCH (UID 3 FLAGS (\\Seen $work))\r\n* 2 FETCH (UID 7 FLAGS (\\Seen $Work \\Answered))\r\n"
      + ok(store_tag, 3),
    action);
  test::stderr_capture_t capture;
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  // Keywords that are no atoms never reach a command.
  EXPECT_THAT(commands_of(*c), ElementsAre("NOOP", "UID STORE 3:7 +FLAGS.SILENT (\\Seen $Work)",
                                 "UID STORE 3:7 -FLAGS.SILENT (\\Flagged)", "UID FETCH 3:7 (FLAGS)"));
  EXPECT_THAT(capture.text(), HasSubstr("“bad word” is no legal IMAP keyword"));
  EXPECT_THAT(capture.text(), HasSubstr("“Ünicode” is no legal IMAP keyword"));
}

// The MODSEQ of our own store (and of another session's change the server
// reports beside it) names those messages only: another session's change
// with a lower value may not have reached us yet, so the mailbox's value the
// action began with stays, and the next CHANGEDSINCE asks from there.
TEST(ImapStoreFlags, AStoresModseqIsNotTakenForTheMailboxes)
{
  auto action = action_with(action_kind::store_flags, { 3 });
  action->highest_modseq = 500;
  action->flags_to_add = { "\\Seen" };
  auto c = session(ok(store_tag, 0) + "* 1 FETCH (UID 3 MODSEQ (700))\r\n" + ok(store_tag, 1)
      + "* 4 FETCH (UID 12 FLAGS ($Other) MODSEQ (702))\r\n* 1 FETCH (UID 3 FLAGS (\\Seen) MODSEQ (700))\r\n"
      + ok(store_tag, 2),
    action, "IMAP4rev1 UIDPLUS CONDSTORE");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_EQ(c->result().highest_fetched_modseq, 702u);
  EXPECT_EQ(c->result().highest_modseq, 500u);
}

TEST(ImapStoreFlags, VerificationFailuresAreErrors)
{
  std::string const right = "* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n";
  std::string const stale = "* 1 FETCH (UID 3 FLAGS (\\Flagged))\r\n";
  struct case_t {
    char const* name;
    std::string answers; // to the STOREs, FETCH, NOOP, FETCH
    int code;
    std::vector<std::string> commands;
  };
  std::vector<std::string> const once = { "NOOP", "UID STORE 3 +FLAGS.SILENT (\\Seen)",
    "UID STORE 3 -FLAGS.SILENT (\\Flagged)", "UID FETCH 3 (FLAGS)" };
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), { "NOOP", "UID FETCH 3 (FLAGS)" });
  // The answers to NOOP (selection), the two STOREs, FETCH, NOOP, FETCH.
  std::string const stored = ok(store_tag, 0) + ok(store_tag, 1) + ok(store_tag, 2);
  std::vector<case_t> const cases = {
    { "right at once", stored + right + ok(store_tag, 3), 0, once },
    { "old flags once", stored + stale + ok(store_tag, 3) + ok(store_tag, 4) + right + ok(store_tag, 5), 0, twice },
    { "old flags twice", stored + stale + ok(store_tag, 3) + ok(store_tag, 4) + stale + ok(store_tag, 5),
      imap_code::flags_unverified, twice },
    { "no answer for the UID", stored + ok(store_tag, 3), imap_code::flags_unverified, once },
    { "no flags for the UID", stored + "* 1 FETCH (UID 3 RFC822.SIZE 10)\r\n" + ok(store_tag, 3),
      imap_code::flags_unverified, once },
    { "STORE refused", ok(store_tag, 0) + "F1 NO no flags for you\r\n", imap_code::store_refused,
      { once.begin(), once.begin() + 2 } },
  };
  for(case_t const& test_case : cases)
  {
    auto action = action_with(action_kind::store_flags, { 3 });
    action->flags_to_add = { "\\Seen" };
    action->flags_to_remove = { "\\Flagged" };
    auto c = session(test_case.answers, action);
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    if(test_case.code != 0)
      EXPECT_THAT(c->get_error_string(), HasSubstr("UID")) << test_case.name;
  }
}

// A change the mailbox would not keep is refused before any STORE: taken
// out silently, the read-back would find nothing amiss. Keywords it does not
// permit are still left out.
TEST(ImapStoreFlags, ChangesTheMailboxDoesNotKeepAreRefused)
{
  struct case_t {
    char const* name;
    char const* permanent;
    bool read_only;
    std::vector<std::string> add;
    int code;
    std::vector<std::string> commands;
  };
  std::vector<case_t> const cases = {
    { "a system flag not permitted", "\\Seen", false, { "\\Flagged" }, imap_code::store_refused, { "NOOP" } },
    { "read-only", "", true, { "\\Seen" }, imap_code::read_only, { "NOOP" } },
    { "a keyword not permitted", "\\Seen \\Flagged", false, { "\\Flagged", "$Work" }, 0,
      { "NOOP", "UID STORE 3 +FLAGS.SILENT (\\Flagged)", "UID FETCH 3 (FLAGS)" } },
  };
  for(case_t const& test_case : cases)
  {
    auto action = action_with(action_kind::store_flags, { 3 });
    action->flags_to_add = test_case.add;
    std::string const flags = std::string("* OK [PERMANENTFLAGS (") + test_case.permanent + ")]\r\n";
    auto c = test::replaying_session(flags + test::table_responses({ 3, 7 }) + ok(store_tag, 0) + ok(store_tag, 1)
        + "* 1 FETCH (UID 3 FLAGS (\\Flagged))\r\n" + ok(store_tag, 2),
      action, "IMAP4rev1 UIDPLUS");
    ASSERT_EQ(c->read_and_parse_responses("T", false), 0) << c->get_error_string();
    c->retrieve_and_reset_data();
    c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
    if(test_case.read_only)
    {
      c->set_response("F9 OK [READ-ONLY] done");
      c->parse_tagged_response("F9");
    }
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    if(test_case.code != 0)
      EXPECT_THAT(c->get_error_string(), HasSubstr("1 message")) << test_case.name;
  }
}

// A STORE refused for a keyword the mailbox will not take (NO [LIMIT] in a
// mailbox full of keywords, NO [CANNOT] for a long one, BAD) goes again one
// flag at a time: the rest of the change is stored and the keyword is
// reported refused. Another refusal of one flag refuses the change as
// before, and a keyword refused before is never sent.
TEST(ImapStoreFlags, AKeywordTheMailboxRefusesHoldsBackNoOtherFlag)
{
  std::string const stored = "* 1 FETCH (UID 3 FLAGS (\\Seen Old))\r\n";
  struct case_t {
    char const* name;
    std::set<std::string> refused_before;
    std::string answers; // after the selection's NOOP
    int code;
    std::vector<std::string> commands;
    std::vector<std::string> refused;
  };
  std::vector<std::string> const split = { "NOOP", "UID STORE 3 +FLAGS.SILENT (\\Seen Big Old)",
    "UID STORE 3 +FLAGS.SILENT (\\Seen)", "UID STORE 3 +FLAGS.SILENT (Big)", "UID STORE 3 +FLAGS.SILENT (Old)",
    "UID FETCH 3 (FLAGS)" };
  std::vector<case_t> const cases = {
    { "too many keywords", {},
      "F1 NO [LIMIT] Too many keywords\r\n" + ok(store_tag, 2) + "F3 NO [LIMIT] Too many keywords\r\n"
        + ok(store_tag, 4) + stored + ok(store_tag, 5),
      0, split, { "Big" } },
    { "too long", {},
      "F1 NO [CANNOT] Keyword length too long\r\n" + ok(store_tag, 2) + "F3 NO [CANNOT] Keyword length too long\r\n"
        + ok(store_tag, 4) + stored + ok(store_tag, 5),
      0, split, { "Big" } },
    { "BAD", {},
      "F1 BAD Invalid keyword\r\n" + ok(store_tag, 2) + "F3 BAD Invalid keyword\r\n" + ok(store_tag, 4) + stored
        + ok(store_tag, 5),
      0, split, { "Big" } },
    { "the keyword refused for another reason", {},
      "F1 NO [LIMIT] Too many keywords\r\n" + ok(store_tag, 2) + "F3 NO Mailbox is locked\r\n",
      imap_code::store_refused, { split.begin(), split.begin() + 4 }, { } },
    { "the system flags refused", {}, "F1 NO [LIMIT] Too many keywords\r\nF2 NO [CANNOT] No\r\n",
      imap_code::store_refused, { split.begin(), split.begin() + 3 }, {} },
    { "refused before", { "big" }, ok(store_tag, 1) + stored + ok(store_tag, 2), 0,
      { "NOOP", "UID STORE 3 +FLAGS.SILENT (\\Seen Old)", "UID FETCH 3 (FLAGS)" }, {} },
  };
  for(case_t const& test_case : cases)
  {
    auto action = action_with(action_kind::store_flags, { 3 });
    action->flags_to_add = { "\\Seen", "Big", "Old" };
    action->refused_keywords = test_case.refused_before;
    auto c = session(ok(store_tag, 0) + test_case.answers, action);
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    EXPECT_THAT(c->result().refused_keywords, ElementsAreArray(test_case.refused)) << test_case.name;
  }
}

TEST(ImapDeleteMessages, UidplusExpungesExactlyTheActionsMessages)
{
  auto c = session(ok(delete_tag, 0) + ok(delete_tag, 1) + "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n" + ok(delete_tag, 2),
    action_with(action_kind::delete_messages, { 7, 8 }));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("NOOP", "UID STORE 7:8 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 7:8"));
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(3u, 12u));
  EXPECT_TRUE(c->result().message_updates.at(7).front()->is_expunged());
  EXPECT_TRUE(c->result().deletion_marked);
}

// The account's record of the copies about to be marked is asked for before
// the STORE, on the way of a server with UIDPLUS and of one without: once
// it could not be written nothing is marked, nothing is expunged, and the
// deletion waits to be tried again.
TEST(ImapDeleteMessages, NothingIsMarkedBeforeItsRecordIsOnTheDisk)
{
  struct case_t {
    char const* name;
    char const* capabilities;
    bool recorded;
    std::string answers;
    int code;
    std::vector<std::string> commands;
    std::size_t before; // of the commands, those sent before the record
  };
  case_t const cases[] = {
    { "recorded", "IMAP4rev1 UIDPLUS", true, ok(delete_tag, 1) + "* 2 EXPUNGE\r\n" + ok(delete_tag, 2), 0,
      { "NOOP", "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 7" }, 1 },
    { "not recorded", "IMAP4rev1 UIDPLUS", false, std::string(), imap_code::temporary, { "NOOP" }, 1 },
    // Another client's mark, taken off around the expunge, is given back.
    { "not recorded, without UIDPLUS", "IMAP4rev1", false,
      "* SEARCH 3\r\n" + ok(delete_tag, 1) + ok(delete_tag, 2) + ok(delete_tag, 3), imap_code::temporary,
      { "NOOP", "UID SEARCH DELETED", "UID STORE 3 -FLAGS.SILENT (\\Deleted)", "UID STORE 3 +FLAGS.SILENT (\\Deleted)" },
      3 },
  };
  for(case_t const& test_case : cases)
  {
    auto action = action_with(action_kind::delete_messages, { 7 });
    std::shared_ptr<imap_t> c;
    std::vector<std::string> sent_before;
    action->before_marking = [&] {
      sent_before = commands_of(*c);
      return test_case.recorded;
    };
    c = session(ok(delete_tag, 0) + test_case.answers, action, test_case.capabilities);
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    EXPECT_THAT(sent_before, ElementsAreArray(test_case.commands.begin(), test_case.commands.begin() + long(test_case.before)))
      << test_case.name << ": the record is asked for before the STORE";
    EXPECT_EQ(c->result().deletion_marked, test_case.recorded) << test_case.name;
  }
}

// UID EXPUNGE refused by a server that offers UIDPLUS: the expunge goes the
// way of a server without it, sparing a message another client marked,
// instead of failing the action for it to be tried again and again.
TEST(ImapDeleteMessages, AUidExpungeRefusedThoughOfferedExpungesTheOlderWay)
{
  auto c = session(ok(delete_tag, 0) + ok(delete_tag, 1) + "I2 BAD Unknown command\r\n" + "* SEARCH 3 7\r\n"
      + ok(delete_tag, 3) + ok(delete_tag, 4) + ok(delete_tag, 5) + "* SEARCH 7\r\n" + ok(delete_tag, 6)
      + "* 2 EXPUNGE\r\n" + ok(delete_tag, 7) + ok(delete_tag, 8),
    action_with(action_kind::delete_messages, { 7 }));
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("NOOP", "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 7",
    "UID SEARCH DELETED", "UID STORE 3 -FLAGS.SILENT (\\Deleted)", "UID STORE 7 +FLAGS.SILENT (\\Deleted)",
    "UID SEARCH DELETED", "EXPUNGE", "UID STORE 3 +FLAGS.SILENT (\\Deleted)"));
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(3u, 8u, 12u));
  EXPECT_EQ(c->get_error_string(), "");
}

// Both commands answered OK, but only UID 8 expunged: the server kept 7
// (its rights did not let it go), and the deletion is no success.
TEST(ImapDeleteMessages, MessagesTheServerKeptAreNotTakenForDeleted)
{
  auto c = session(ok(delete_tag, 0) + ok(delete_tag, 1) + "* 3 EXPUNGE\r\n" + ok(delete_tag, 2),
    action_with(action_kind::delete_messages, { 7, 8 }));
  EXPECT_EQ(c->run_action(), imap_code::no);
  EXPECT_EQ(c->get_error_string(),
    "The server kept 1 of 2 messages to delete in “INBOX”; the mailbox does not let them be deleted.");
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(3u, 7u, 12u));
  EXPECT_TRUE(c->result().deletion_marked) << "UID 7 kept, marked";
}

TEST(ImapDeleteMessages, ReadOnlyMailboxRefusesDeletion)
{
  auto c = session(ok(delete_tag, 0), action_with(action_kind::delete_messages, { 7 }));
  // A SELECT answered with [READ-ONLY] leaves the mailbox read-only.
  c->set_response("I9 OK [READ-ONLY] done");
  c->parse_tagged_response("I9");
  EXPECT_EQ(c->run_action(), imap_code::read_only);
  EXPECT_EQ(c->get_error_string(), "Mailbox is in a “read only” state. Cannot delete 1 message.");
  EXPECT_THAT(commands_of(*c), ElementsAre("NOOP"));
  EXPECT_FALSE(c->result().deletion_marked) << "nothing was marked";
}

// Without UIDPLUS an EXPUNGE removes every message marked \Deleted: the
// messages another client marked must survive it, and when that cannot be
// made sure the action's messages stay marked and the action says so.
TEST(ImapDeleteMessages, WithoutUidplusOtherDeletedMessagesSurvive)
{
  std::string const others_marked = "* SEARCH 3 7 12\r\n";
  std::vector<std::string> const prefix = { "NOOP", "UID SEARCH DELETED", "UID STORE 3,12 -FLAGS.SILENT (\\Deleted)",
    "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED" };
  struct case_t {
    char const* name;
    std::string answers;
    int code;
    std::vector<std::string> commands;
    bool marked; // the action's message may carry \Deleted
  };
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = prefix;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  std::vector<case_t> const cases = {
    { "others unmarked around EXPUNGE",
      ok(delete_tag, 0) + others_marked + ok(delete_tag, 1) + ok(delete_tag, 2) + ok(delete_tag, 3) + "* SEARCH 7\r\n"
        + ok(delete_tag, 4) + "* 2 EXPUNGE\r\n" + ok(delete_tag, 5) + ok(delete_tag, 6),
      0, with({ "EXPUNGE", "UID STORE 3,12 +FLAGS.SILENT (\\Deleted)" }), true },
    { "another client marks one meanwhile",
      ok(delete_tag, 0) + others_marked + ok(delete_tag, 1) + ok(delete_tag, 2) + ok(delete_tag, 3)
        + "* SEARCH 7 8\r\n" + ok(delete_tag, 4) + ok(delete_tag, 5) + ok(delete_tag, 6),
      imap_code::left_marked,
      with({ "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID STORE 3,12 +FLAGS.SILENT (\\Deleted)" }), true },
    { "marking fails: the others get their marks back",
      ok(delete_tag, 0) + others_marked + ok(delete_tag, 1) + ok(delete_tag, 2) + "I3 NO cannot\r\n"
        + ok(delete_tag, 4),
      imap_code::no,
      { prefix[0], prefix[1], prefix[2], prefix[3], "UID STORE 3,12 +FLAGS.SILENT (\\Deleted)" }, false },
    { "no UID SEARCH", ok(delete_tag, 0) + "I1 BAD what\r\n" + ok(delete_tag, 2), imap_code::left_marked,
      { "NOOP", "UID SEARCH DELETED", "UID STORE 7 +FLAGS.SILENT (\\Deleted)" }, true },
  };
  for(case_t const& test_case : cases)
  {
    auto c = session(test_case.answers, action_with(action_kind::delete_messages, { 7 }), "IMAP4rev1");
    test::stderr_capture_t capture;
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), ElementsAreArray(test_case.commands)) << test_case.name;
    EXPECT_EQ(c->result().deletion_marked, test_case.marked) << test_case.name;
    if(test_case.code == imap_code::left_marked)
    {
      EXPECT_THAT(c->get_error_string(), HasSubstr("1 message in “INBOX” marked as deleted but not removed"));
      EXPECT_THAT(capture.text(), HasSubstr("Warning: "));
    }
  }
}

} // namespace
} // namespace ks
