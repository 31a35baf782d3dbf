// The action dispatcher: kinds that are no IMAP action, the synchronisations
// and the disconnect, the common ending with the UIDs of messages that arrived
// meanwhile, and Gmail's labels.
#include "imap_test_support.h"

#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::commands_of;
using test::replaying_session;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;

// Gmail's labels are asked for only while the setting is on; it is read when
// a client is made.
class gmail_labels_setting_t {
public:
  // Has to be constructed before the client whose behaviour it should change; setting it on a
  // client that already exists comes too late.
  explicit gmail_labels_setting_t(bool on) { vez::defaults::set("KsGmailLabelsEnabled", on); }
  // Removes the key instead of putting an earlier value back, so guards must not be nested: the
  // end of the inner one would also unset the outer one's value.
  ~gmail_labels_setting_t() { vez::defaults::remove("KsGmailLabelsEnabled"); }
};

TEST(ImapActions, KindsThatAreNoImapActionAreErrors)
{
  for(std::int32_t const kind : { 0, 5, 999, 1013, -1 })
  {
    // The transcript is empty because the kind must be turned down before anything is sent.
    auto c = replaying_session("", std::make_shared<imap_action_t>(kind, "INBOX"));
    EXPECT_EQ(c->run_action(), result_code::internal) << kind;
    EXPECT_EQ(c->get_error_string(), "Unknown IMAP action kind " + std::to_string(kind) + ".");
    EXPECT_THAT(commands_of(*c), IsEmpty());
  }
  // An action of the SMTP type is refused by the IMAP client as well; only the presence of an
  // error text is checked here, not its wording.
  auto smtp = imap_t::create();
  smtp->set_action(std::make_shared<smtp_action_t>(smtp_action_t::disconnect_tag_t{}, ""));
  EXPECT_EQ(smtp->run_action(), result_code::internal);
  EXPECT_FALSE(smtp->get_error_string().empty());
}

TEST(ImapActions, FullSyncOfTheSelectedMailboxSelectsItAgain)
{
  auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
  // Tags C0 to C4 complete the five commands below in order. The untagged EXISTS raises the count
  // from 2 to 3 in the middle of C2, so message 3 is missing from the answers to that command and
  // needs the two fetches after it.
  auto c = replaying_session("* 2 EXISTS\r\nC0 OK\r\nC1 OK\r\n"
                             // A message arrives while the dates are read.
                             "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n* 3 EXISTS\r\n"
                             "* 2 FETCH (UID 6 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\nC2 OK\r\n"
                             "* 3 FETCH (UID 9)\r\nC3 OK\r\nC4 OK\r\n",
    action, "IMAP4rev1");
  // The mailbox counts as selected already, so the SELECT expected below shows that a full sync
  // does not rely on that.
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  // The last two commands go by sequence number, since the UID of the late message is unknown
  // until C3 answers with 9.
  EXPECT_THAT(commands_of(*c), ElementsAre("SELECT INBOX", "NOOP", "UID FETCH 1:* (INTERNALDATE)", "FETCH 3:* (UID)",
                                 "FETCH 3:* (INTERNALDATE)"));
  // UID 9 is listed although C4 brought no date for it.
  EXPECT_THAT(c->result().message_updates, ElementsAre(Pair(4u, IsEmpty()), Pair(6u, IsEmpty()), Pair(9u, IsEmpty())));
  EXPECT_EQ(action->last_seen_uid, 9u);
}

TEST(ImapActions, DisconnectEndsWithLogout)
{
  auto c = replaying_session("* BYE\r\nR0 OK\r\n", std::make_shared<imap_action_t>(action_kind::disconnect, "INBOX"));
  // Selected beforehand, so that the last check proves the logout clears the selection.
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  EXPECT_THAT(commands_of(*c), ElementsAre("LOGOUT"));
  EXPECT_FALSE(c->is_connected());
  EXPECT_FALSE(c->is_mailbox_selected());
}

TEST(ImapActions, LabelsAreFetchedOnlyFromGmailWithTheSettingOn)
{
  struct case_t {
    bool gmail;
    bool setting;
    char const* flags_fetch;
  } const cases[] = {
    { false, true, "UID FETCH 1:1 (UID FLAGS)" },
    { true, false, "UID FETCH 1:1 (UID FLAGS)" },
    { true, true, "UID FETCH 1:1 (UID FLAGS X-GM-LABELS)" },
  };
  for(case_t const& each : cases)
  {
    // Declared inside the loop so that it outlives the client's creation and is gone before the
    // next case sets its own value.
    gmail_labels_setting_t setting(each.setting);
    auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
    // Splits the mailbox: UID 1 is known and gets its flags read, while new messages are looked
    // for from UID 2.
    action->last_seen_uid = 1;
    action->fetch_gmail_labels = true;
    // The same answer, labels included, serves all three cases, so only the commands sent can tell
    // them apart.
    auto c = replaying_session("* 1 EXISTS\r\nC0 OK\r\nC1 OK\r\n* 1 FETCH (UID 1)\r\nC2 OK\r\nC3 OK\r\n"
                               "* 1 FETCH (UID 1 FLAGS () X-GM-LABELS ())\r\nC4 OK\r\n",
      action, "IMAP4rev1");
    c->set_gmail(each.gmail);
    ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
    EXPECT_THAT(commands_of(*c),
      ElementsAre("SELECT INBOX", "NOOP", "UID FETCH 1:* (UID)", "UID FETCH 2:* (INTERNALDATE)", each.flags_fetch));
  }
}

std::shared_ptr<imap_action_t> all_mail_sync(std::uint32_t last_seen_uid)
{
  auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "[Gmail]/All Mail");
  action->last_seen_uid = last_seen_uid;
  action->is_all_mail = true;
  // Labels that count as tags. A message carrying any label outside this list, such as \Inbox or
  // Private, is treated as belonging to another mailbox.
  action->gmail_labels = { "Tag1", "\\Important" };
  return action;
}

TEST(ImapActions, AllMailKeepsMessagesWhoseLabelsAreAllTags)
{
  gmail_labels_setting_t setting(true);
  auto c = replaying_session(
    "* LIST (\\HasChildren) \"/\" \"\"\r\nC0 OK\r\n"
    "* 5 EXISTS\r\nC1 OK\r\nC2 OK\r\n"
    "* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\n* 3 FETCH (UID 3)\r\n* 4 FETCH (UID 4)\r\n* 5 FETCH (UID 5)\r\nC3 OK\r\n"
    "* 4 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
    "* 5 FETCH (UID 5 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\nC4 OK\r\n"
    // Labels are not asked for with the flags here: the action's labels flag is off.
    "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n* 3 FETCH (UID 3 FLAGS ())\r\nC5 OK\r\n"
    "* 1 FETCH (UID 1 X-GM-LABELS (Tag1 \\Important))\r\n* 2 FETCH (UID 2 X-GM-LABELS (\\Inbox Tag1))\r\n"
    "* 3 FETCH (UID 3 X-GM-LABELS ())\r\nC6 OK\r\n"
    "* 4 FETCH (UID 4 X-GM-LABELS (Tag1))\r\n* 5 FETCH (UID 5 X-GM-LABELS (Private))\r\nC7 OK\r\n",
    all_mail_sync(3), "IMAP4rev1 X-GM-EXT-1");
  c->set_gmail(true);
  ASSERT_EQ(c->run_action(), 0) << c->get_error_string();
  // With 3 as the last seen UID, 4:* finds the new messages and 1:3 covers the known ones; each
  // group has its labels read by a separate command.
  EXPECT_THAT(commands_of(*c),
    ElementsAre("LIST \"[Gmail]\" \"\"", "SELECT \"[Gmail]/All Mail\"", "NOOP", "UID FETCH 1:* (UID)",
      "UID FETCH 4:* (INTERNALDATE)", "UID FETCH 1:3 (UID FLAGS)", "UID FETCH 1:3 (X-GM-LABELS)",
      "UID FETCH 4:5 (UID X-GM-LABELS)"));
  auto const& updates = c->result().message_updates;
  ASSERT_EQ(updates.size(), 4u) << "a new message with a mailbox label is not reported at all";
  EXPECT_TRUE(updates.at(1).front()->has_gm_labels());
  // The flags fetched earlier for UID 2 must not remain beside the removal, hence exactly one
  // record.
  ASSERT_EQ(updates.at(2).size(), 1u);
  EXPECT_TRUE(updates.at(2).front()->is_expunged()) << "a known message with a mailbox label leaves All Mail";
  EXPECT_TRUE(updates.at(3).front()->has_flags());
  EXPECT_THAT(updates.at(4), IsEmpty()) << "new, with tag labels only: to be fetched";
}

TEST(ImapActions, GmailNewUidScanEnds)
{
  gmail_labels_setting_t setting(true);
  // The server never answers for UID 5.
  std::string transcript = "* LIST (\\HasChildren) \"/\" \"\"\r\nC0 OK\r\n* 2 EXISTS\r\nC1 OK\r\nC2 OK\r\n"
                           "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
                           "* 2 FETCH (UID 5 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\nC3 OK\r\n"
                           "* 1 FETCH (UID 4 X-GM-LABELS (Tag1))\r\nC4 OK\r\n";
  // C5 completes the second request for UID 5. The others are spare, so a client that kept asking
  // would still get answers and show up in the command list below.
  for(int i = 5; i < 40; ++i)
    transcript += "C" + std::to_string(i) + " OK\r\n";
  auto c = replaying_session(transcript, all_mail_sync(0), "IMAP4rev1 X-GM-EXT-1");
  c->set_gmail(true);
  EXPECT_EQ(c->run_action(), result_code::internal);
  // UID 4 was answered in the first round, which leaves one.
  EXPECT_THAT(c->get_error_string(), HasSubstr("did not report the labels of 1 messages"));
  auto const commands = commands_of(*c);
  // Keeps begin() + 4 below within the vector.
  ASSERT_GE(commands.size(), 5u);
  // Skips LIST, SELECT, NOOP and the date fetch. The first label request covers 4:5, the second
  // only the unanswered 5, and a round that brings nothing new ends the scan.
  EXPECT_THAT(std::vector<std::string>(commands.begin() + 4, commands.end()),
    ElementsAre("UID FETCH 4:5 (UID X-GM-LABELS)", "UID FETCH 5 (UID X-GM-LABELS)"));
}

} // namespace
} // namespace ks
