// The mailbox list against recorded server answers: which of LIST and LSUB
// it sends, the extra look for the inbox, and a quota the server cannot
// report, which never fails the list.
#include "imap_test_support.h"

#include <network/modified_utf7.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using testing::ElementsAre;

std::shared_ptr<imap_action_t> list_action(bool ignore_subscriptions = false)
{
  auto action = std::make_shared<imap_action_t>(action_kind::list_mailboxes, "");
  action->ignore_server_subscriptions = ignore_subscriptions;
  return action;
}

TEST(ImapMailboxes, ListAsksForTheInboxAndGivesUpOnBadQuotas)
{
  // Subscribed mailboxes only; the inbox is not among them. The server's
  // quota answer is BAD once: the list still succeeds, and the next list on
  // the same connection asks for no quota.
  std::string const answers = "* LSUB () \".\" Work\r\nA0 OK\r\n* LIST () \".\" INBOX\r\nA1 OK\r\nA2 BAD what\r\n"
                              "* LSUB () \".\" Work\r\nA3 OK\r\n* LIST () \".\" INBOX\r\nA4 OK\r\n";
  auto c = test::replaying_session(answers, list_action(), "IMAP4rev1 QUOTA");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_TRUE(c->result().complete_set_of_mailboxes);
  EXPECT_TRUE(c->result().has_quotas);
  EXPECT_EQ(c->result().mailboxes.count("Work"), 1u);
  EXPECT_EQ(c->result().mailboxes.count("INBOX"), 1u);
  c->retrieve_and_reset_data();
  c->set_action(list_action());
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("LSUB \"\" \"*\"", "LIST \"\" \"INBOX\"", "GETQUOTAROOT \"INBOX\"",
                                 "LSUB \"\" \"*\"", "LIST \"\" \"INBOX\""));
}

// INBOX is the one name a server matches in any letter case, and lists in
// its own. Listed as "inbox", it was looked for again as "INBOX", which a
// server that answers with the name asked for gave as a second mailbox: the
// account kept two inboxes and stored every message twice.
TEST(ImapMailboxes, AnySpellingOfTheInboxIsTheOneInbox)
{
  struct {
    char const* what;
    std::string transcript;
    std::vector<std::string> keys;
    std::vector<std::string> commands;
  } const cases[] = {
    { "listed in lower case", "* LIST () \".\" inbox\r\n* LIST () \".\" Work\r\nA0 OK\r\n"
        "* LIST () \".\" INBOX\r\nA1 OK\r\n",
      { "Work", "inbox" }, { "LIST \"\" \"*\"" } },
    { "listed twice in two spellings", "* LIST () \".\" Inbox\r\n* LIST () \".\" INBOX\r\nA0 OK\r\n",
      { "Inbox" }, { "LIST \"\" \"*\"" } },
    { "not listed at all", "* LIST () \".\" Work\r\nA0 OK\r\n* LIST () \".\" inbox\r\nA1 OK\r\n",
      { "Work", "inbox" }, { "LIST \"\" \"*\"", "LIST \"\" \"INBOX\"" } },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto session = test::replaying_session(c.transcript, list_action(true), "IMAP4rev1");
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    std::vector<std::string> keys;
    for(auto const& [key, info] : session->result().mailboxes)
      keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(commands_of(*session), c.commands);
  }
}

TEST(ImapMailboxes, IgnoredSubscriptionsListEverything)
{
  auto c = test::replaying_session("* LIST () \".\" INBOX\r\n* LIST () \".\" Work\r\nA0 OK\r\n"
                                   "* QUOTAROOT INBOX \"\"\r\n* QUOTA \"\" (STORAGE 10 512)\r\nA1 OK\r\n",
    list_action(true), "IMAP4rev1 QUOTA");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("LIST \"\" \"*\"", "GETQUOTAROOT \"INBOX\""));
  EXPECT_TRUE(c->result().complete_set_of_mailboxes);
  EXPECT_FALSE(c->result().quotas.empty());
}

// A server that ignores the encoding of names lists them in raw 8-bit
// bytes, which the list keeps as they came. Their modified UTF-7 form is
// some other name (one the server may not have, and which a selection that
// creates its mailbox would make): commands name them as they were listed.
TEST(ImapMailboxes, ANameListedInRaw8BitGoesBackAsListed)
{
  std::string const latin1 = "Entw\xFC" "rfe";
  auto lister = test::replaying_session("* LIST () \"/\" {8}\r\n" + latin1 + "\r\n* LIST () \"/\" {12}\r\n" + latin1
      + "/Alt\r\n* LIST () \"/\" INBOX\r\nA0 OK\r\n",
    list_action(true), "IMAP4rev1");
  ASSERT_EQ(lister->run_action(), 0) << lister->get_error_string();
  std::vector<std::string> keys;
  for(auto const& [key, info] : lister->result().mailboxes)
    keys.push_back(key);
  ASSERT_THAT(keys, ElementsAre(latin1, latin1 + "/Alt", "INBOX")) << test::log_text(*lister);

  struct {
    std::string key, transcript, name;
  } const cases[] = {
    { latin1, "", "\"" + latin1 + "\"" },
    { latin1 + "/Alt", "* LIST (\\HasChildren) \"/\" \"\"\r\nA0 OK\r\n", "\"" + latin1 + "/Alt\"" },
    // Listed as they should be, names are still sent in modified UTF-7.
    { "Entw\u00FCrfe", "", "\"Entw&APw-rfe\"" },
  };
  for(auto const& c : cases)
  {
    auto session = test::replaying_session(c.transcript, list_action(), "IMAP4rev1");
    std::string name;
    ASSERT_EQ(session->resolve_mailbox_name(c.key, name), 0) << c.key << ": " << session->get_error_string();
    EXPECT_EQ(name, c.name) << c.key;
  }
}

// Names that are no modified UTF-7 ("R&D" sent raw, an unterminated shift
// sequence, raw 8-bit UTF-8) decoded to the name of another mailbox of the
// same server ("R&-D", "Entw&APw-rfe"), so two mailboxes were one here,
// and went back encoded, as a name the server does not have. Each now has
// a name of its own, and commands name it in the bytes it was listed in.
TEST(ImapMailboxes, NamesThatAreNoModifiedUtf7KeepTheirOwnMailboxAndBytes)
{
  std::string const mark = level_kept_as_sent;
  std::string const raw_utf8 = "Entw\u00FCrfe";
  auto lister = test::replaying_session("* LIST () \"/\" \"R&D\"\r\n* LIST () \"/\" \"R&-D\"\r\n"
                                        "* LIST () \"/\" {9}\r\n" + raw_utf8 + "\r\n* LIST () \"/\" Entw&APw-rfe\r\n"
                                        "* LIST () \"/\" \"&Jjo\"\r\n* LIST () \"/\" \"&Jjo/Sub\"\r\n"
                                        "* LIST () \"/\" INBOX\r\nA0 OK\r\n",
    list_action(true), "IMAP4rev1");
  ASSERT_EQ(lister->run_action(), 0) << lister->get_error_string();
  std::vector<std::string> keys;
  for(auto const& [key, info] : lister->result().mailboxes)
    keys.push_back(key);
  EXPECT_THAT(keys, testing::UnorderedElementsAre("&Jjo" + mark, "&Jjo" + mark + "/Sub", raw_utf8 + mark,
                      "Entw\u00FCrfe", "INBOX", "R&D" + mark, "R&D"))
    << test::log_text(*lister);
  EXPECT_NE(test::log_text(*lister).find("Warning: Decoding and reencoding mailbox name was unsuccessful ('R&-D' != 'R&D')."),
    std::string::npos) << test::log_text(*lister);

  struct {
    std::string key, transcript, name;
  } const cases[] = {
    { "R&D" + mark, "", "\"R&D\"" },
    { "R&D", "", "\"R&-D\"" },
    { raw_utf8 + mark, "", "\"" + raw_utf8 + "\"" },
    { "Entw\u00FCrfe", "", "\"Entw&APw-rfe\"" },
    { "&Jjo" + mark + "/Sub", "* LIST (\\HasChildren) \"/\" \"\"\r\nA0 OK\r\n", "\"&Jjo/Sub\"" },
  };
  for(auto const& c : cases)
  {
    auto session = test::replaying_session(c.transcript, list_action(), "IMAP4rev1");
    std::string name;
    ASSERT_EQ(session->resolve_mailbox_name(c.key, name), 0) << c.key << ": " << session->get_error_string();
    EXPECT_EQ(name, c.name) << c.key;
  }
}

// A server that ignores the encoding of names writes them in quoted strings
// with their 8-bit bytes, which only literals may carry: the list failed to
// parse, and the mailbox was not there. It is listed (with a warning), and
// its status found; a quoted string wrong in another way still fails.
TEST(ImapMailboxes, ANameQuotedWithEightBitBytesIsListed)
{
  std::string const mark = level_kept_as_sent;
  std::string const answers = "* LIST () \"/\" \"Entw\u00FCrfe\"\r\n"
                              "* STATUS \"Entw\u00FCrfe\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 3 HIGHESTMODSEQ 4)\r\n"
                              "* LIST () \"/\" \"Stra\xDF" "e\"\r\n* LIST () \"/\" \"Cut\xFF\r\n"
                              "* LIST () \"/\" INBOX\r\nA0 OK\r\n";
  auto c = test::replaying_session(answers, list_action(true), "IMAP4rev1 CONDSTORE LIST-STATUS");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  auto const& mailboxes = c->result().mailboxes;
  std::vector<std::string> keys;
  for(auto const& [key, info] : mailboxes)
    keys.push_back(key);
  EXPECT_THAT(keys, testing::UnorderedElementsAre("Entw\u00FCrfe" + mark, "INBOX", "Stra\xDF" "e")) << test::log_text(*c);
  ASSERT_EQ(mailboxes.count("Entw\u00FCrfe" + mark), 1u);
  ASSERT_TRUE(mailboxes.at("Entw\u00FCrfe" + mark).status);
  EXPECT_EQ(mailboxes.at("Entw\u00FCrfe" + mark).status->uidvalidity, 3u);
  std::string const log = test::log_text(*c);
  EXPECT_NE(log.find("Warning: The mailbox name “Entw\u00FCrfe” came in a quoted string with 8-bit bytes"), std::string::npos)
    << log;
  EXPECT_NE(log.find("Warning: Failed to parse LIST/LSUB response: * LIST () \"/\" \"Cut\xFF"), std::string::npos) << log;
}

// The account takes no name longer than its bound, so the list keeps none:
// held until the list ended, a list of such names held what the server
// sent, up to the bound of a response for each of its 100,000 mailboxes.
// One warning for the list; the name at the bound and the others stay.
TEST(ImapMailboxes, AListKeepsNoNameLongerThanTheAccountTakes)
{
  std::size_t const most = imap_limit::max_mailbox_name_length;
  std::string const longest = "Work/" + std::string(most - 5, 'x');
  std::string answers = "* LIST () \"/\" " + longest + "\r\n";
  for(std::size_t size : { most + 1, std::size_t(1) << 20 })
    answers += "* LIST () \"/\" Long" + std::string(size - 4, 'y') + "\r\n";
  answers += "* LIST () \"/\" INBOX\r\nA0 OK\r\n";
  auto c = test::replaying_session(answers, list_action(true), "IMAP4rev1");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  std::vector<std::string> keys;
  for(auto const& [key, info] : c->result().mailboxes)
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("INBOX", longest));
  std::string const log = test::log_text(*c);
  std::string const warning = "Warning: Ignoring listed mailboxes whose names are longer than 4096 bytes, the first “Longyyy";
  ASSERT_NE(log.find(warning), std::string::npos) << log.substr(0, 400);
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned once";
}

// A new name with the mark of a level kept as sent would reach the server
// without it, as the name of another mailbox: refused before any command.
// Below a mailbox the server listed so, the mark is that mailbox's name.
TEST(ImapMailboxes, ANewNameCannotPassForOneTheServerListedInItsOwnBytes)
{
  std::string const mark = level_kept_as_sent;
  auto refused = test::replaying_session("", list_action(), "IMAP4rev1");
  std::string name;
  EXPECT_EQ(refused->resolve_mailbox_name("Work/Plans" + mark, name, true), imap_code::no);
  EXPECT_NE(refused->get_error_string().find("Plans" + mark), std::string::npos) << refused->get_error_string();
  EXPECT_TRUE(commands_of(*refused).empty());

  auto below = test::replaying_session("* LIST (\\HasChildren) \"/\" \"\"\r\nA0 OK\r\n", list_action(), "IMAP4rev1");
  ASSERT_EQ(below->resolve_mailbox_name("R&D" + mark + "/Plans", name, true), 0) << below->get_error_string();
  EXPECT_EQ(name, "\"R&D/Plans\"");
}

// With LIST-STATUS (and CONDSTORE) the list says for each mailbox what tells
// whether it changed. A status counts only with all four items, only for a
// mailbox the list named, under the mailbox's key.
TEST(ImapMailboxes, TheListCarriesEachMailboxsStatusWhereTheServerCan)
{
  std::string const answers = "* LIST () \".\" INBOX\r\n* STATUS INBOX (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\n"
                              "* LIST () \".\" Archive.2023\r\n"
                              "* STATUS Archive.2023 (UIDNEXT 1 MESSAGES 0 HIGHESTMODSEQ 1 UIDVALIDITY 8)\r\n"
                              "* LIST () \".\" Work\r\n* STATUS Work (MESSAGES 2 UIDNEXT 4)\r\n"
                              "* STATUS Unlisted (MESSAGES 2 UIDNEXT 4 UIDVALIDITY 1 HIGHESTMODSEQ 2)\r\nA0 OK\r\n";
  auto c = test::replaying_session(answers, list_action(true), "IMAP4rev1 CONDSTORE LIST-STATUS SPECIAL-USE");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  // The attributes a plain list gets come along.
  EXPECT_THAT(commands_of(*c),
    ElementsAre("LIST \"\" \"*\" RETURN (CHILDREN SPECIAL-USE STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))"));
  auto const& mailboxes = c->result().mailboxes;
  ASSERT_EQ(mailboxes.size(), 3u) << "a status names no mailbox of its own";
  ASSERT_TRUE(mailboxes.at("INBOX").status);
  EXPECT_EQ(mailboxes.at("INBOX").status->messages, 3u);
  EXPECT_EQ(mailboxes.at("INBOX").status->uidnext, 9u);
  EXPECT_EQ(mailboxes.at("INBOX").status->uidvalidity, 7u);
  EXPECT_EQ(mailboxes.at("INBOX").status->highest_modseq, 500u);
  ASSERT_TRUE(mailboxes.at("Archive/2023").status);
  EXPECT_EQ(mailboxes.at("Archive/2023").status->uidvalidity, 8u);
  EXPECT_FALSE(mailboxes.at("Work").status) << "items missing";

  auto no_special_use = test::replaying_session("* LIST () \".\" INBOX\r\nA0 OK\r\n", list_action(true),
    "IMAP4rev1 CONDSTORE LIST-STATUS");
  ASSERT_EQ(no_special_use->run_action(), 0) << no_special_use->get_error_string();
  EXPECT_THAT(commands_of(*no_special_use),
    ElementsAre("LIST \"\" \"*\" RETURN (CHILDREN STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))"));

  // Offered and refused: the list goes again without return options, as on
  // a server without them, and the connection does not ask for them again.
  // Failed for it, the list was refused at every retry, and the account
  // never synchronised.
  auto refused = test::replaying_session(
    "A0 BAD Error in IMAP command: Unknown command.\r\n* LIST () \".\" INBOX\r\nA1 OK\r\n* LIST () \".\" INBOX\r\nA2 OK\r\n",
    list_action(true), "IMAP4rev1 CONDSTORE LIST-STATUS");
  ASSERT_EQ(refused->run_action(), 0) << refused->get_error_string();
  EXPECT_EQ(refused->result().mailboxes.count("INBOX"), 1u);
  EXPECT_TRUE(test::log_has(*refused, "Warning: The server refused LIST with return options"));
  refused->set_action(list_action(true));
  ASSERT_EQ(refused->run_action(), 0) << refused->get_error_string();
  EXPECT_THAT(commands_of(*refused),
    ElementsAre("LIST \"\" \"*\" RETURN (CHILDREN STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))",
      "LIST \"\" \"*\"", "LIST \"\" \"*\""));

  // Without either capability the list asks for no status.
  for(char const* capabilities : { "IMAP4rev1 CONDSTORE", "IMAP4rev1 LIST-STATUS" })
  {
    auto plain = test::replaying_session("* LIST () \".\" INBOX\r\nA0 OK\r\n", list_action(true), capabilities);
    ASSERT_EQ(plain->run_action(), 0) << plain->get_error_string();
    EXPECT_THAT(commands_of(*plain), ElementsAre("LIST \"\" \"*\"")) << capabilities;
  }
}

// A list of every mailbox's status, on a connection with no mailbox
// selected, first asks INBOX's status and compares it with what the action
// carries from the saved state: when INBOX is as the account left it, INBOX
// is examined before the list (the server then answers INBOX's status from
// the open mailbox) and unselected after. A changed or unknown INBOX, a
// connection with a mailbox selected, or a server that refuses either
// command, lists as before. Nothing of the probe or the examination, nor
// what the server says of INBOX during the list, stays with the list's
// result or the connection.
TEST(ImapMailboxes, AListOfStatusesExaminesAnUnchangedInboxFirst)
{
  std::string const list_command =
    "LIST \"\" \"*\" RETURN (CHILDREN STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))";
  std::string const probe = "STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)";
  std::string const same = "* STATUS INBOX (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\n";
  std::string const changed = "* STATUS INBOX (MESSAGES 4 UIDNEXT 10 UIDVALIDITY 7 HIGHESTMODSEQ 501)\r\n";
  std::string const examined = "* FLAGS (\\Seen)\r\n* OK [PERMANENTFLAGS (\\Seen)] ok\r\n* 3 EXISTS\r\n"
                               "* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 9] ok\r\n* OK [HIGHESTMODSEQ 500] ok\r\n";
  // Another client's changes to INBOX, reported during the list.
  std::string const listed = "* LIST () \".\" INBOX\r\n* 4 EXISTS\r\n* 1 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Flagged))\r\n"
                             "* STATUS INBOX (MESSAGES 3 UIDNEXT 10 UIDVALIDITY 7 HIGHESTMODSEQ 501)\r\n";
  struct case_t {
    char const* name;
    std::uint64_t messages; // what the action carries: 0 for nothing
    std::uint64_t modseq;
    char const* capabilities;
    std::string transcript;
    std::vector<std::string> commands;
  } const cases[] = {
    { "unchanged", 3, 500, "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT",
      same + "A0 OK\r\n" + examined + "A1 OK [READ-ONLY] examined\r\n" + listed + "A2 OK\r\nA3 OK\r\n",
      { probe, "EXAMINE INBOX", list_command, "UNSELECT" } },
    { "unchanged, modification sequence not known", 3, 0, "IMAP4rev1 CONDSTORE LIST-STATUS",
      same + "A0 OK\r\n" + examined + "A1 OK [READ-ONLY] examined\r\n" + listed + "A2 OK\r\n",
      { probe, "EXAMINE INBOX", list_command } },
    { "changed", 3, 500, "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT", changed + "A0 OK\r\n" + listed + "A1 OK\r\n",
      { probe, list_command } },
    { "examination refused", 3, 500, "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT",
      same + "A0 OK\r\nA1 NO not now\r\n" + listed + "A2 OK\r\n", { probe, "EXAMINE INBOX", list_command } },
    { "status refused", 3, 500, "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT", "A0 NO not now\r\n" + listed + "A1 OK\r\n",
      { probe, list_command } },
    { "INBOX not known", 0, 0, "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT", listed + "A0 OK\r\n", { list_command } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto action = list_action(true);
    if(c.messages != 0)
    {
      action->mailbox_size = c.messages;
      action->uidnext = 9;
      action->highest_modseq = c.modseq;
    }
    std::uint32_t const carried_uidvalidity = action->uidvalidity;
    std::uint32_t const carried_uidnext = action->uidnext;
    auto session = test::replaying_session(c.transcript, action, c.capabilities);
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    EXPECT_THAT(commands_of(*session), testing::ElementsAreArray(c.commands));
    auto const& mailboxes = session->result().mailboxes;
    ASSERT_EQ(mailboxes.size(), 1u);
    ASSERT_TRUE(mailboxes.at("INBOX").status);
    EXPECT_EQ(mailboxes.at("INBOX").status->uidnext, 10u) << "the list's status, not the probe's";
    EXPECT_EQ(mailboxes.at("INBOX").status->highest_modseq, 501u);
    EXPECT_TRUE(session->result().message_updates.empty());
    EXPECT_TRUE(session->result().permanent_flags.empty());
    EXPECT_EQ(test::action_of(*session).uidvalidity, carried_uidvalidity);
    EXPECT_EQ(test::action_of(*session).uidnext, carried_uidnext);
    EXPECT_EQ(session->selected_mailbox_key(), "") << "INBOX's next action selects it";
  }

  // INBOX selected already: the list goes at once, and INBOX stays selected.
  auto action = list_action(true);
  action->mailbox_size = 3;
  action->uidnext = 9;
  action->highest_modseq = 500;
  auto selected = test::session_with_table({ 3, 5, 9 },
    "* LIST () \".\" INBOX\r\n* STATUS INBOX (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\nA0 OK\r\n", action,
    "IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT");
  ASSERT_EQ(selected->run_action(), 0) << selected->get_error_string();
  EXPECT_THAT(commands_of(*selected), ElementsAre(list_command));
  EXPECT_EQ(selected->selected_mailbox_key(), "INBOX");
}

// A mailbox is deleted only when it can hold no message or holds none: the
// server would delete the messages with it.
TEST(ImapMailboxes, DeletionNeedsAnEmptyOrNoselectMailbox)
{
  struct case_t {
    char const* name;
    std::string answers;
    int code;
    std::vector<std::string> commands;
  };
  std::vector<case_t> const cases = {
    { "three messages", "* 3 EXISTS\r\nL0 OK [READ-ONLY]\r\n", imap_code::mailbox_not_empty, { "EXAMINE Projects" } },
    { "empty", "* 0 EXISTS\r\nL0 OK [READ-ONLY]\r\nL1 OK\r\nL2 OK\r\nL3 OK\r\n", 0,
      { "EXAMINE Projects", "CLOSE", "DELETE Projects", "UNSUBSCRIBE Projects" } },
    { "a \\Noselect parent",
      "L0 NO cannot\r\n* LIST (\\Noselect \\HasChildren) \".\" Projects\r\nL1 OK\r\nL2 OK\r\n"
      "L3 NO not subscribed\r\n",
      0, { "EXAMINE Projects", "LIST \"\" Projects", "DELETE Projects", "UNSUBSCRIBE Projects" } },
    { "a mailbox that refuses EXAMINE", "L0 NO cannot\r\n* LIST () \".\" Projects\r\nL1 OK\r\n", imap_code::no,
      { "EXAMINE Projects", "LIST \"\" Projects" } },
    { "DELETE refused", "* 0 EXISTS\r\nL0 OK\r\nL1 OK\r\nL2 NO in use\r\n", imap_code::delete_refused,
      { "EXAMINE Projects", "CLOSE", "DELETE Projects" } },
  };
  for(case_t const& test_case : cases)
  {
    auto c = test::replaying_session(test_case.answers,
      std::make_shared<imap_action_t>(action_kind::delete_mailbox, "Projects"), "IMAP4rev1");
    EXPECT_EQ(c->run_action(), test_case.code) << test_case.name << ": " << c->get_error_string();
    EXPECT_THAT(commands_of(*c), testing::ElementsAreArray(test_case.commands)) << test_case.name;
    EXPECT_FALSE(c->is_mailbox_selected()) << test_case.name;
  }
}

} // namespace
} // namespace ks
