// What the IMAP account writes into an action before its connection runs it,
// and what it reports to the interface when it starts one.
#include "imap_account_test_support.h"

#include <query/tags_manager.h>

namespace ks::test {
namespace {

// Each test builds an account, runs actions through run() and then looks at what run_action wrote
// into the action, the connection, the mailbox objects or the manager's list of updates.
class imap_run_action : public imap_fixture_t {
protected:
  // Runs the action on a new connection of the account, as the pool does.
  std::shared_ptr<connection_t> run(scripted_imap_account_t& account, std::shared_ptr<imap_action_t> action)
  {
    std::shared_ptr<connection_t> connection = account.create_connection_object();
    if(action->kind == action_kind::idle) // the arbiter holds an idling connection as persistent
      EXPECT_TRUE(arbiter->allow_persistent_key(account.get_server_url(), action->get_key()));
    // The caller keeps its own pointer to the same action, so it can read the fields that were
    // filled in here after the call.
    account.run_action(std::move(action), connection);
    return connection;
  }
};

TEST_F(imap_run_action, the_mailbox_state_goes_into_the_action)
{
  // Stored before the account, whose UID map is built from the store.
  message(1, { { "#source", std::string(account_url) + "/INBOX" }, { "#uid", "5" } });
  // Two messages with UIDs 5 and 9 give INBOX a mailbox_size of 2: messages are counted, and the
  // highest UID plays no part.
  message(2, { { "#source", std::string(account_url) + "/INBOX" }, { "#uid", "9" } });
  auto account = make_listed_account({
    { "INBOX", entry({ { "uidvalidity", 7 }, { "uidnext", 40 }, { "last_seen_uid", 39 },
                 { "highest_modseq", plist::any_t(std::uint64_t(5000000000)) } }) },
    { "Archive", entry({ { "uidvalidity", 3 }, { "last_seen_uid", 12 } }) },
  });

  // A copy whose source has an entry, and one whose source has none: the
  // destination is read either way; a missing entry gives zeros and keeps
  // the modification sequence the action was made with.
  struct case_t {
    std::string mailbox;
    std::uint32_t uidvalidity, uidnext, last_seen, destination_validity, destination_last_seen;
    // INBOX's modification sequence, 5000000000, does not fit in 32 bits, so a narrowing anywhere
    // between the entry and the action would show.
    std::uint64_t modseq, size;
  };
  for(case_t const& c : { case_t { "INBOX", 7, 40, 39, 3, 12, 5000000000, 2 }, case_t { "Drafts", 0, 0, 0, 3, 12, 77, 0 } })
  {
    auto action = std::make_shared<imap_action_t>(action_kind::copy_messages, c.mailbox);
    action->destination_mailbox = "Archive";
    // Values that no entry holds: for Drafts the 99 and 98 must turn into zeros, which shows that
    // they are overwritten, while the 77 below must survive. For INBOX all three are replaced, by
    // 40, 39 and 5000000000.
    action->uidnext = 99;
    action->last_seen_uid = 98;
    action->highest_modseq = 77;
    run(*account, action);
    SCOPED_TRACE(c.mailbox);
    EXPECT_EQ(action->uidvalidity, c.uidvalidity);
    EXPECT_EQ(action->uidnext, c.uidnext);
    EXPECT_EQ(action->last_seen_uid, c.last_seen);
    EXPECT_EQ(action->destination_uidvalidity, c.destination_validity);
    EXPECT_EQ(action->destination_last_seen_uid, c.destination_last_seen);
    EXPECT_EQ(action->highest_modseq, c.modseq);
    EXPECT_EQ(action->mailbox_size, c.size);
    // The expected type comes from the account itself, so this checks that the action agrees with
    // it, not which type a name gets.
    EXPECT_EQ(action->mailbox_type, account->get_mailbox_type(c.mailbox));
  }
}

TEST_F(imap_run_action, settings_go_into_the_action)
{
  auto account = make_listed_account({ { "INBOX", entry() } },
    entry({ { "ignoreServerSubscriptions", false }, { "namespaceResponse", "* NAMESPACE ((\"\" \"/\")) NIL NIL" },
      { "ignorePermanentFlags", true }, { "idle_minutes", 3 } }));
  auto list = std::make_shared<imap_action_t>(action_kind::list_mailboxes, "");
  // The opposite of the account's setting, so the false expected below can only come from
  // run_action.
  list->ignore_server_subscriptions = true;
  auto idle = std::make_shared<imap_action_t>(action_kind::idle, "INBOX");
  run(*account, list);
  std::shared_ptr<connection_t> const idling = run(*account, idle);

  EXPECT_FALSE(list->ignore_server_subscriptions);
  EXPECT_EQ(list->namespace_response, "* NAMESPACE ((\"\" \"/\")) NIL NIL");
  EXPECT_FALSE(list->ignore_permanent_flags) << "only actions on a mailbox take the permanent-flags setting";
  EXPECT_TRUE(idle->ignore_permanent_flags);
  // The IDLE period is written to the connection, not to the action, which is why the connection
  // that run() returned is kept.
  EXPECT_EQ(idling->idle_check_minutes, 3u);

  // Defaults: subscriptions ignored, no namespace response, IDLE period 10.
  auto plain = make_listed_account({ { "INBOX", entry() } });
  auto list2 = std::make_shared<imap_action_t>(action_kind::list_mailboxes, "");
  auto idle2 = std::make_shared<imap_action_t>(action_kind::idle, "INBOX");
  run(*plain, list2);
  EXPECT_EQ(run(*plain, idle2)->idle_check_minutes, 10u);
  EXPECT_TRUE(list2->ignore_server_subscriptions);
  EXPECT_EQ(list2->namespace_response, no_header_value);
}

TEST_F(imap_run_action, an_idle_action_drops_the_mailbox_timer)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Sent", entry() } });
  // Both mailboxes get a timer, and Sent serves as the control: only the mailbox the idle action
  // names may lose its own.
  imap_mailbox_t& inbox = *account->mailbox_object("INBOX");
  imap_mailbox_t& sent = *account->mailbox_object("Sent");
  inbox.setup_timer(false);
  sent.setup_timer(false);
  ASSERT_TRUE(inbox.has_timer());
  run(*account, std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
  EXPECT_FALSE(inbox.has_timer());
  EXPECT_TRUE(sent.has_timer());
}

TEST_F(imap_run_action, a_second_active_connection_suppresses_the_password_requester)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Sent", entry() }, { "Trash", entry() } });
  std::vector<std::shared_ptr<imap_action_t>> actions;
  // INBOX starts with no active connection, Sent with one and Trash with two. The first two
  // therefore have their preset true replaced by the setting's false, and the third ends up true
  // whatever the setting says.
  for(char const* name : { "INBOX", "Sent", "Trash" })
  {
    actions.push_back(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, name));
    actions.back()->suppress_password_requester = true; // the setting (false) decides while alone
    run(*account, actions.back());
  }
  // Counted before the action's own connection becomes active.
  EXPECT_FALSE(actions[0]->suppress_password_requester);
  EXPECT_FALSE(actions[1]->suppress_password_requester);
  EXPECT_TRUE(actions[2]->suppress_password_requester) << "two connections already at work";
}

TEST_F(imap_run_action, gmail_labels_only_for_the_all_mail_mailbox)
{
  // The \All attribute is what sets this mailbox apart from INBOX in the expectations below.
  auto account = make_listed_account({ { "[Gmail]/All Mail", entry({ { "attributes", "\\HasNoChildren \\All" } }) },
    { "INBOX", entry() } });
  tags::manager_t tags(database);
  tags.add_tag("Work");
  // The tag's display name and its Gmail label differ on purpose: the action must carry "Job", not
  // "Work".
  tags.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  account->tags_manager = &tags;

  auto all_mail = std::make_shared<imap_action_t>(action_kind::store_flags, "[Gmail]/All Mail");
  auto inbox = std::make_shared<imap_action_t>(action_kind::store_flags, "INBOX");
  run(*account, all_mail);
  run(*account, inbox);
  EXPECT_TRUE(all_mail->is_all_mail);
  // Besides the label taken from the tag, the set holds two labels that no tag in this test
  // supplies.
  EXPECT_EQ(all_mail->gmail_labels, (std::set<std::string> { "Job", "\\Important", "\\Starred" }));
  EXPECT_TRUE(all_mail->fetch_gmail_labels);
  EXPECT_FALSE(inbox->is_all_mail);
  EXPECT_TRUE(inbox->gmail_labels.empty());
  // Fetching labels is switched on for INBOX too, although it gets no label set of its own.
  EXPECT_TRUE(inbox->fetch_gmail_labels);
  // The account holds a plain pointer to a local object that is destroyed before the account is,
  // so the pointer is cleared first.
  account->tags_manager = nullptr;
}

TEST_F(imap_run_action, reports_to_the_interface)
{
  auto account = make_listed_account({ { "INBOX", entry() } });
  // Put there by hand so that its absence after the INBOX action shows a removal.
  account->cached_states["INBOX"] = "idle";

  // The first connection to the server reports the account's root.
  run(*account, std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_EQ(manager->updates.size(), 1u);
  EXPECT_EQ(manager->updates[0].at("uuid"), plist::any_t(std::string(account_url)));
  EXPECT_TRUE(manager->updates[0].contains("recurse"));
  EXPECT_TRUE(manager->updates[0].contains("update_only"));

  std::shared_ptr<connection_t> const inbox = run(*account, std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
  ASSERT_EQ(manager->updates.size(), 2u);
  // A mailbox is reported under the account's URL followed by its name, and without the "recurse"
  // key that the root's report has.
  EXPECT_EQ(manager->updates[1].at("uuid"), plist::any_t(std::string(account_url) + "/INBOX"));
  EXPECT_FALSE(manager->updates[1].contains("recurse"));
  EXPECT_EQ(account->cached_states.count("INBOX"), 0u) << "the cached state is forgotten";

  // A second root action (two connections now) and a disconnect report nothing.
  run(*account, std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  // A disconnect has its own entry point and reuses the given connection: afterwards that
  // connection's action is the disconnect, while its key is still the mailbox it last worked on.
  account->run_disconnect_action(inbox);
  EXPECT_EQ(manager->updates.size(), 2u);
  EXPECT_EQ(inbox->get_action()->kind, action_kind::disconnect);
  EXPECT_EQ(inbox->get_key(), "INBOX") << "a disconnect is keyed like the connection's last action";
}

TEST_F(imap_run_action, the_keep_alive_time_is_read_once_per_process)
{
  auto account = make_account();
  // The value is kept for the whole process, so an earlier test may already have caused it to be
  // read. Without this call the 300 set next could be ignored.
  imap_account_t::forget_keep_alive_seconds_for_testing(); // as in a fresh process
  vez::defaults::set("KsIMAPKeepAliveSeconds", 300);
  EXPECT_EQ(account->default_keep_alive_seconds(), 300u);
  vez::defaults::set("KsIMAPKeepAliveSeconds", 20);
  // The stored 20 is not picked up, because the 300 was kept at the first read.
  EXPECT_EQ(account->keep_alive_seconds(), 300u) << "a later change has no effect";
  imap_account_t::forget_keep_alive_seconds_for_testing();
  vez::defaults::remove("KsIMAPKeepAliveSeconds");
  // With the setting removed and the kept value forgotten, the next read falls back to 120.
  EXPECT_EQ(account->default_keep_alive_seconds(), 120u);
  // The read above has kept 120 again; forgetting it lets later tests in this process start with a
  // fresh read.
  imap_account_t::forget_keep_alive_seconds_for_testing();
  EXPECT_EQ(account->get_protocol_type(), keychain::protocol_imap);
}

} // namespace
} // namespace ks::test
