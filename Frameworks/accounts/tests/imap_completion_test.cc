// The end of IMAP actions and the work an account chains after them.
#include "imap_account_test_support.h"

#include <accounts/account_logs.h>
#include <network/imap.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// Brings a scripted account to the moment a mailbox has no actions left and checks what it queues
// next, what it reports to the recording manager and which timers it arms. A test lists mailboxes
// with make_listed_account, plants pending work in the mailbox object or its dictionary, then
// calls did_complete_all_actions_for_key for one mailbox or check_did_complete_all_actions for the
// account. The outcome is read from queued(), whose texts end in the mailbox key, and from the
// lists the manager keeps. Other tests end a started action by failing it with no retries allowed.
class imap_completion : public imap_fixture_t {};

TEST_F(imap_completion, pending_expunges_come_before_missing_bodies)
{
  auto account = make_listed_account({ { "Work", entry() } });
  imap_mailbox_t& work = *account->mailbox_object("Work");
  // The UIDs go in as 4, 2 and are expected in the action as 2, 4, each paired with a size of 0.
  account->set_uids_to_expunge("Work", { 4, 2 });
  work.uids_to_fetch = { 7 };
  account->did_complete_all_actions_for_key("Work");
  EXPECT_THAT(account->queued(), ElementsAre("1009 Work"));
  auto const expunge = account->queued_action("Work");
  ASSERT_NE(expunge, nullptr);
  EXPECT_THAT(expunge->uid_sizes, ElementsAre(std::pair(2u, 0u), std::pair(4u, 0u)));
  EXPECT_THAT(manager->finished_keys, IsEmpty()); // not done yet

  // Emptying the set by hand stands for the server having expunged both messages; while it held
  // UIDs, expunging would still come before the fetch. finish() then ends the queued action and
  // leads back to the same decision, which now finds only UID 7.
  account->set_uids_to_expunge("Work", {});
  account->finish("Work");
  EXPECT_THAT(account->queued(), ElementsAre("1004 Work"));
  EXPECT_THAT(account->queued_action("Work")->uid_sizes, ElementsAre(std::pair(7u, 0u)));
  EXPECT_THAT(manager->finished_keys, IsEmpty());
}

TEST_F(imap_completion, a_mailbox_with_nothing_pending_is_done_and_waits)
{
  // The log settings are reset after the default is written, so that the account logs the lines
  // checked below.
  vez::defaults::set("LoggingEnabled", true);
  reset_account_log_settings_for_testing();
  auto account = make_listed_account({ { "INBOX", entry({ { "new", true } }) }, { "Work", entry({ { "new", true } }) } });
  // Cleared so that a true value afterwards can only come from the completion, which drops the
  // "new" mark from the mailbox's dictionary.
  account->changed = false;
  account->did_complete_all_actions_for_key("Work");
  EXPECT_THAT(account->log_lines(), Contains(" Fully server->client synchronized."));
  EXPECT_EQ(account->find_mailbox_dict("Work")->count("new"), 0u);
  EXPECT_TRUE(account->changed);
  EXPECT_THAT(manager->finished_keys, ElementsAre("Work"));
  EXPECT_THAT(account->queued(), IsEmpty());
  // With nothing queued, the timer is what brings this mailbox round again.
  EXPECT_TRUE(account->mailbox_object("Work")->has_timer());

  // The inbox keeps a persistent connection: it goes to IDLE.
  account->did_complete_all_actions_for_key("INBOX");
  EXPECT_THAT(account->queued(), ElementsAre("4 INBOX"));
  // Unlike a mailbox with an expunge or a fetch queued, the inbox counts as finished although an
  // action is queued for it. The list keeps growing, so "Work" from the first call is still in
  // front.
  EXPECT_THAT(manager->finished_keys, ElementsAre("Work", "INBOX"));
  EXPECT_THAT(account->log_lines(), Contains(" Take mailbox to the IDLE state."));
  reset_account_log_settings_for_testing();
}

TEST_F(imap_completion, a_mailbox_marked_for_deletion_is_deleted_only_when_empty)
{
  auto account = make_listed_account({ { "Full", entry({ { "delete", true } }) }, { "Empty", entry({ { "delete", true } }) } });
  std::string const url = std::string(account_url) + "/Full";
  message(1, { { "#source", url }, { "#uid", "3" } });
  // The message is stored under the URL of "Full" and also entered in uid_values with UID 3, so
  // that mailbox is not empty. Both mailboxes carry the same "delete" mark, and only their content
  // makes the difference.
  uid_values->update_message_location(1, 1, std::string(), 0, url, 3, 3, true);
  account->did_complete_all_actions_for_key("Full");
  EXPECT_THAT(account->queued(), IsEmpty());
  account->did_complete_all_actions_for_key("Empty");
  EXPECT_THAT(account->queued(), ElementsAre("1011 Empty"));
}

TEST_F(imap_completion, after_throttling_only_the_inbox_goes_on)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Archive", entry() } });
  account->mailbox_object("Archive")->uids_to_fetch = { 1 };
  account->mailbox_object("INBOX")->uids_to_fetch = { 1 };
  // Going into the throttled state and out again leaves throttled_recently() true, the period
  // under test. Both mailboxes have UID 1 to fetch, so "Archive" is held back by the throttling
  // and not by a lack of work; its timer takes it up later.
  account->update_throttled_state(true);
  account->update_throttled_state(false);
  ASSERT_TRUE(account->throttled_recently());
  account->did_complete_all_actions_for_key("Archive");
  EXPECT_THAT(account->queued(), IsEmpty());
  EXPECT_TRUE(account->mailbox_object("Archive")->has_timer());
  account->did_complete_all_actions_for_key("INBOX");
  EXPECT_THAT(account->queued(), ElementsAre("1004 INBOX"));
}

TEST_F(imap_completion, nothing_happens_for_unknown_keys_or_an_offline_account)
{
  auto account = make_listed_account({ { "Work", entry() } });
  // Pending work makes the empty queue below meaningful: with the account online and the right
  // key, this UID would be fetched.
  account->mailbox_object("Work")->uids_to_fetch = { 1 };
  account->did_complete_all_actions_for_key("");
  account->did_complete_all_actions_for_key("Elsewhere");
  EXPECT_THAT(account->queued(), IsEmpty());
  EXPECT_THAT(manager->finished_keys, IsEmpty());
  account->set_state("", "offline");
  account->did_complete_all_actions_for_key("Work");
  EXPECT_THAT(account->queued(), IsEmpty());
}

TEST_F(imap_completion, finishing_reports_messages_and_the_mailbox)
{
  struct {
    std::int32_t kind;
    bool ids_reported;
    // The kind of action decides, not the presence of ids, since every case gets ids 5 and 6.
    // Synchronizing reports just the mailbox; deleting or renaming a mailbox reports neither.
    bool mailbox_reported;
  } const cases[] = {
    { action_kind::store_flags, true, true },
    { action_kind::copy_messages, true, true },
    { action_kind::fetch_bodies, true, true },
    { action_kind::synchronize_mailbox, false, true },
    { action_kind::delete_mailbox, false, false },
    { action_kind::rename_mailbox, false, false },
  };
  for(auto const& c : cases)
  {
    auto account = make_listed_account({ { "Work", entry() } });
    // The account is new in each round but the manager is shared, so its records must be emptied.
    manager->finished_ids.clear();
    // A rename needs the constructor that takes the new name as well.
    auto action = c.kind == action_kind::rename_mailbox ? std::make_shared<imap_action_t>("Work", "Other")
                                                        : std::make_shared<imap_action_t>(c.kind, "Work");
    action->message_ids = { 5, 6 };
    auto const connection = account->start(action);
    manager->updates.clear(); // starting reported it
    // A failure ends the same way.
    account->settings["maxNumberOfRetries"] = 0;
    // With the limit set to 0 the first failure ends the action instead of running it again.
    account->fail(connection, result_code::timeout);
    // One entry is one report, holding the whole list of ids: 5 and 6 together count as 1.
    EXPECT_EQ(manager->finished_ids.size(), c.ids_reported ? 1u : 0u) << c.kind;
    if(c.ids_reported && !manager->finished_ids.empty())
      EXPECT_THAT(manager->finished_ids[0], ElementsAre(5, 6));
    std::vector<std::string> const updated = imap_recording_manager_t::uuids(manager->updates);
    bool const reported = std::count(updated.begin(), updated.end(), std::string(account_url) + "/Work") != 0;
    EXPECT_EQ(reported, c.mailbox_reported) << c.kind;
    EXPECT_TRUE(account->active_connections.empty());
  }

  // A body fetch without message ids has nothing to report.
  auto account = make_listed_account({ { "Work", entry() } });
  manager->finished_ids.clear();
  account->settings["maxNumberOfRetries"] = 0;
  account->fail(account->start(std::make_shared<imap_action_t>(action_kind::fetch_bodies, "Work")), result_code::timeout);
  EXPECT_THAT(manager->finished_ids, IsEmpty());
}

TEST_F(imap_completion, an_idle_connection_keeps_its_period_in_the_settings)
{
  auto account = make_listed_account({ { "INBOX", entry() } });
  account->did_complete_all_actions_for_key("INBOX"); // the inbox goes to IDLE
  ASSERT_EQ(account->started.size(), 1u);
  auto const idle = account->started.front();
  idle->idle_check_minutes = 10; // as it started
  account->changed = false;
  account->settings["idle_minutes"] = 10;
  account->update_idle_minutes(*idle);
  // The connection's 10 minutes equal the stored 10, so the settings are not marked as changed;
  // the 23 below differs, is stored and marks them.
  EXPECT_FALSE(account->changed);
  idle->idle_check_minutes = 23;
  account->update_idle_minutes(*idle);
  EXPECT_EQ(plist::get_integer(account->settings, "idle_minutes", 0), 23u);
  EXPECT_TRUE(account->changed);

  // The period of a connection that is not idling is ignored: 40 does not replace 23.
  auto const flags = account->start(std::make_shared<imap_action_t>(action_kind::store_flags, "Other"));
  flags->idle_check_minutes = 40;
  account->update_idle_minutes(*flags);
  EXPECT_EQ(plist::get_integer(account->settings, "idle_minutes", 0), 23u);
}

TEST_F(imap_completion, the_account_is_complete_beside_an_idle_connection)
{
  auto account = make_listed_account({ { "INBOX", entry() } });
  account->did_complete_all_actions_for_key("INBOX"); // the inbox goes to IDLE
  ASSERT_EQ(account->started.size(), 1u);
  // Counted from here, because the steps above may already have reported.
  int const reports = manager->server_to_client;
  account->check_did_complete_all_actions();
  EXPECT_EQ(manager->server_to_client, reports + 1);

  auto const sync = account->start(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"));
  account->check_did_complete_all_actions();
  EXPECT_EQ(manager->server_to_client, reports + 1); // a mailbox is still busy
}

TEST_F(imap_completion, one_pending_rename_starts_per_call_in_name_order)
{
  // "0" sorts first, yet it is passed over because it is also marked for creation. "A" is next and
  // gets the one rename; "B" stays pending for a later call.
  auto account = make_listed_account({ { "B", entry({ { "new_mailbox_name", "B2" } }) },
    { "A", entry({ { "new_mailbox_name", "A2" } }) }, { "0", entry({ { "new_mailbox_name", "01" }, { "create", true } }) } });
  account->check_did_complete_all_actions();
  EXPECT_THAT(account->queued(), ElementsAre("1012 A"));
  EXPECT_EQ(account->queued_action("A")->new_mailbox_name, "A2");
  EXPECT_EQ(manager->server_to_client, 1);
}

TEST_F(imap_completion, a_failure_that_leaves_nothing_running_arms_the_retry_timer)
{
  auto account = make_listed_account({ { "Work", entry() } });
  account->settings["maxNumberOfRetries"] = 0;
  // No retry is allowed and no other connection runs, so nothing would wake the account again
  // without the timer. The failure also keeps the account from being reported as complete.
  account->fail(account->start(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work")),
    result_code::timeout);
  EXPECT_TRUE(account->last_action_failed);
  EXPECT_NE(account->retry_timer, nullptr);
  EXPECT_EQ(manager->server_to_client, 0);
}

} // namespace
} // namespace ks::test
