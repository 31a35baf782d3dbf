// The IMAP account manager over a real store: accounts from "Sources.plist",
// the aliases that select standard mailboxes across accounts, the live query
// of messages that need server work and when it asks the planner, the
// mailbox-tree reports that reach the listeners, and every question that
// names a mailbox by URL reaching its account.
#include "imap_manager_test_support.h"

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <query/query_manager.h>
#include <store/coalesce.h>

#include <foundation/path_file_ops.h>
#include <platform/alert.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

class recording_listener_t : public source_callback_base_t {
public:
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    std::string uuid;
    // A report without a uuid leaves the text empty, so it is recorded as the kind and a blank,
    // like the "5 " that a changed standard mailbox gives.
    plist::get_key_path(mailbox, "uuid", uuid);
    changes.push_back(std::to_string(kind) + " " + uuid);
  }
  std::vector<std::string> changes;
};

// Each test calls start() itself instead of finding a running manager, because state files,
// defaults and stored messages that the manager reads while starting have to be written first.
class imap_manager : public imap_fixture_t {
protected:
  void TearDown() override
  {
    // A test may already have destroyed the manager to see what its queued work does afterwards,
    // so there may be nothing left to take down.
    if(imap)
    {
      // Queued work runs while the manager and the store still exist. The accounts go next,
      // because their callbacks point at the manager, and the base fixture comes last.
      settle();
      imap->accounts.clear();
      imap.reset();
    }
    imap_fixture_t::TearDown();
  }

  static void settle()
  {
    // Turns of the main queue run until one finds nothing to do, since work may queue more work.
    // The limit of 100 turns ends the test even if something keeps queueing itself.
    for(int i = 0; i < 100 && vez::dispatch::main_loop::run_ready() != 0; ++i)
    {
    }
  }

  // The manager over the accounts of the file; the controller's named set of
  // undeleted messages is all messages here.
  void start(std::string const& sources = std::string("{ sources = ( { serverURL = \"") + ann + "\"; name = \"Ann\"; }, "
                                          "{ serverURL = \"" + bob + "\"; name = \"Bob\"; smtp = \"smtp://bob@b.example\"; "
                                          "sent = \"" + bob + "/Sent Items\"; } ); }")
  {
    // The file has to be on disk before init(), which makes the accounts from it.
    ASSERT_TRUE(path::set_content(support + "Sources.plist", sources));
    database->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
    imap = std::make_shared<scripted_imap_manager_t>();
    // The listener is registered before init(), because the accounts are reported while they are
    // being loaded and a later listener would miss those reports.
    imap->source_callbacks.insert(listener);
    imap->init(database);
  }

  // The query is looked up by its text on each call instead of being held, so an alias redefined
  // between two calls shows in the second result.
  id_set_t members(std::string const& query) { return database->query_manager.query_for_query_string(query)->current_set(); }
  // Gives the text an alias stands for, where comparing members would not tell two definitions
  // apart, such as two that both select nothing.
  std::string alias(std::string const& name) { return database->query_manager.implementation().alias_string(name); }

  std::shared_ptr<scripted_imap_manager_t> imap;
  std::shared_ptr<recording_listener_t> listener = std::make_shared<recording_listener_t>();
};

TEST_F(imap_manager, accounts_come_from_the_file_and_share_one_uid_map)
{
  // Written before start(), so that bob is already a Gmail account when the manager loads him; ann
  // has no such state.
  write_state({ { "is_gimap", true } }, "bob@b.example");
  start();
  ASSERT_EQ(imap->accounts.size(), 2u);
  EXPECT_EQ(imap->account("ann@a.example").uid_values, imap->uid_values);
  EXPECT_EQ(imap->account("bob@b.example").uid_values, imap->uid_values);
  EXPECT_EQ(imap->account("bob@b.example").callbacks, imap.get());
  // The match is exact: one report of kind 1 for each account, in the order of the file, and
  // nothing else during the start.
  EXPECT_THAT(listener->changes, ElementsAre(std::string("1 ") + ann, std::string("1 ") + bob))
    << "every account node reaches the listeners";
  EXPECT_TRUE(imap->gmail_accounts_exist());
  EXPECT_EQ(imap->number_of_offline_accounts(), 0u);
  imap->account("ann@a.example").set_state("", "offline");
  EXPECT_EQ(imap->number_of_offline_accounts(), 1u);

  // An account's own change schedules the same save as the manager's.
  int saves = 0;
  // Installed after the start, so the counter holds only the changes made below: one from adding
  // the account, then one passed on from the account itself.
  imap->set_changes_callback_info({ [&](changes_t*, void*) { ++saves; }, nullptr });
  plist::dictionary_t added = { { "serverURL", "imap://cat@c.example" } };
  ASSERT_TRUE(imap->add_account(added, true));
  EXPECT_EQ(saves, 1);
  imap->account("cat@c.example").mark_changed_for_testing();
  EXPECT_EQ(saves, 2);
  EXPECT_THAT(listener->changes, Contains("1 imap://cat@c.example"));
  EXPECT_THAT(imap->account("cat@c.example").queued(), Not(IsEmpty())) << "its first pass starts";

  // Outgoing accounts do not belong in this file.
  plist::dictionary_t smtp = { { "serverURL", "smtp://dan@d.example" } };
  EXPECT_FALSE(imap->add_account(smtp, true));
}

// "Inbox", "Sent", "Trash"... and "Gmail" select the messages of those
// mailboxes in every account, and follow accounts as they come.
TEST_F(imap_manager, aliases_select_standard_mailboxes_across_accounts)
{
  write_state({ { "is_gimap", true } }, "bob@b.example");
  start();
  // The messages differ only in their source. 1 to 5 and 7 lie in mailboxes of the two accounts,
  // while 6 and 8 belong to servers that are not accounts yet.
  message(1, { { "#source", std::string(ann) + "/INBOX" } });
  message(2, { { "#source", std::string(bob) + "/INBOX" } });
  message(3, { { "#source", std::string(bob) + "/Sent Items" } });
  message(4, { { "#source", std::string(ann) + "/Sent Messages" } });
  message(5, { { "#source", std::string(ann) + "/Work" } });
  // No account has this server, so the message must stay out of "$Inbox" although its mailbox has
  // the right name.
  message(6, { { "#source", "imap://eve@e.example/INBOX" } });
  message(7, { { "#source", std::string(ann) + "/Deleted Messages" } });
  // Stored before its account exists: missing from "$Inbox" at first, it must appear once cat is
  // added, without the message itself changing.
  message(8, { { "#source", "imap://cat@c.example/INBOX" } });

  EXPECT_EQ(members("$Inbox"), (id_set_t{ 1, 2 }));
  EXPECT_EQ(members("$Sent"), (id_set_t{ 3, 4 })) << "bob's own choice, ann's conventional name";
  EXPECT_EQ(members("$Trash"), (id_set_t{ 7 }));
  EXPECT_EQ(members("$Junk"), id_set_t{});
  // This alias goes by account and not by mailbox: both of bob's messages count, the one in his
  // inbox and the one in his sent mailbox.
  EXPECT_EQ(members("$Gmail"), (id_set_t{ 2, 3 }));
  // Only the validity of these two names is checked here, not what they select.
  EXPECT_TRUE(database->query_manager.verify_query_string("$TrashBodyParts"));
  EXPECT_TRUE(database->query_manager.verify_query_string("$JunkBodyParts"));

  plist::dictionary_t added = { { "serverURL", "imap://cat@c.example" } };
  ASSERT_TRUE(imap->add_account(added, true));
  EXPECT_EQ(members("$Inbox"), (id_set_t{ 1, 2, 8 })) << "rebuilt after an account was added";

  // A mailbox given a type by the user moves the alias.
  imap->set_mailbox_type(std::string(ann) + "/Work", "junk");
  // Message 5 did not move; its mailbox "Work" became ann's junk mailbox, and the alias was
  // rebuilt within the call.
  EXPECT_EQ(members("$Junk"), (id_set_t{ 5 }));
  EXPECT_TRUE(imap->changed);

  // Sent mail kept in a local mailbox of another name; a name that would
  // break the query is refused instead of stopping the program.
  vez::defaults::set("KsSentMailbox", "Outgoing");
  // The test asks for the rebuild itself after changing the default. The local name then replaces
  // the accounts' sent mailboxes, so 3 and 4 are no longer selected.
  imap->update_standard_query("sent");
  EXPECT_EQ(alias("Sent"), "$'Outgoing'");
  vez::defaults::set("KsSentMailbox", "Bob's ' mail");
  imap->update_standard_query("sent");
  // Each single quote inside the name is doubled, which keeps it part of the literal: the two
  // quotes in the default become two pairs.
  EXPECT_EQ(alias("Sent"), "$'Bob''s '' mail'") << "one quoted name, whatever it holds";
  EXPECT_EQ(members("$Sent"), id_set_t{});
}

TEST_F(imap_manager, without_accounts_every_alias_is_empty)
{
  start("{ sources = { }; }");
  // The message sits in a mailbox called INBOX, so an alias that matched by name alone, without an
  // account, would wrongly select it.
  message(1, { { "#source", std::string(ann) + "/INBOX" } });
  for(char const* name : { "Inbox", "Sent", "Trash", "Drafts", "Archive", "Junk", "Gmail" })
  {
    // The text is checked as well as the result: an alias without accounts must still be a valid
    // query and not an empty string.
    EXPECT_EQ(alias(name), "$EmptySet") << name;
    EXPECT_EQ(members(std::string("$") + name), id_set_t{}) << name;
  }
}

// Which messages need server work, and when the planner hears of them: never
// inside the query's delivery, always a later turn of the main queue.
TEST_F(imap_manager, messages_entering_the_candidates_are_planned_later)
{
  // The manager runs before the messages are stored, so they reach it through the live query and
  // not through its first evaluation.
  start();
  std::string const inbox = std::string(ann) + "/INBOX";
  struct case_t {
    std::int32_t id;
    std::map<std::string, std::string> fields;
    bool candidate;
  };
  // A message is a candidate when something is left to do for it: no UID or "*", server flags, an
  // expunge or verify mark, or an old copy to remove. 17 and 18 have no UID, just like 11, and are
  // held back only by the error and the relay. 20 and 21 differ in #security alone.
  std::vector<case_t> const cases = {
    { 10, { { "#source", inbox }, { "#uid", "5" }, { "#server-flags", "\\Seen" } }, true },
    { 11, { { "#source", inbox } }, true }, // never uploaded
    { 12, { { "#source", inbox }, { "#uid", "*" } }, true },
    { 13, { { "#source", inbox }, { "#uid", "6" }, { "#imap-expunge", "yes" } }, true },
    { 14, { { "#source", inbox }, { "#uid", "7" }, { "#verify", "yes" } }, true },
    { 15, { { "#source", inbox }, { "#uid", "8" }, { "#old-uid", "3" }, { "#old-source", inbox } }, true },
    { 16, { { "#source", inbox }, { "#uid", "9" } }, false }, // nothing to do
    { 17, { { "#source", inbox }, { "#imap-protocol-error", "refused" } }, false },
    { 18, { { "#source", inbox }, { "#relay", "smtp://bob@b.example" } }, false },
    { 19, { { "#source", "local://x" } }, false },
    // A signed draft edition not yet sent stays local by default.
    { 20, { { "#source", inbox }, { "#draft-edition", "1" }, { "#security", "smime" } }, false },
    { 21, { { "#source", inbox }, { "#draft-edition", "1" }, { "#security", "none" } }, true },
  };
  {
    // The scope gathers all the messages into one change, delivered when it closes. The check that
    // follows the block therefore runs after the delivery but before any turn of the main queue.
    database::coalesce_t const scope(*database, "test");
    for(case_t const& c : cases)
      message(c.id, c.fields);
  }
  EXPECT_TRUE(imap->planning_requests.empty()) << "not inside the delivery";
  settle();
  id_set_t expected;
  for(case_t const& c : cases)
  {
    if(c.candidate)
      expected.insert(c.id);
  }
  // One delivery leads to one request. The assertion stops the test here if there is none, because
  // the first element is read next.
  ASSERT_EQ(imap->planning_requests.size(), 1u);
  EXPECT_EQ(imap->planning_requests[0].message_ids, expected);
  // The seven are 10 to 15 and 21; they all lie in ann's INBOX, hence one mailbox.
  EXPECT_EQ(imap->planning_requests[0].label, "7 messages added in 1 mailboxes");
  EXPECT_EQ(imap->candidates_query->current_set(), expected);

  // A manager that is gone plans nothing.
  message(22, { { "#source", inbox } });
  // Message 22 has no UID, so it is a candidate and its planning is already waiting in the queue.
  // Destroying the manager before that turn checks that the queued work copes with its absence;
  // the test passes by getting through settle().
  imap->accounts.clear();
  imap.reset();
  settle();
}

TEST_F(imap_manager, the_two_defaults_let_edited_and_signed_drafts_through)
{
  // Both defaults are set before the start, because the alias is defined while the manager
  // initialises.
  vez::defaults::set("KsUploadSignedOrEncryptedDrafts", true);
  vez::defaults::set("KsAutosaveOnServerEnabled", true);
  start();
  EXPECT_EQ(alias("IMAPCandidates"), imap_account_manager_t::candidates_query_string(true, true));
  EXPECT_THAT(alias("IMAPCandidates"), HasSubstr(".filter(#imap-protocol-error !exists and ##imap-blocked !exists and #relay !exists)"));
  // The same fields as message 20 in the previous test, where the draft was held back; here it
  // must pass.
  message(20, { { "#source", std::string(ann) + "/INBOX" }, { "#draft-edition", "1" }, { "#security", "smime" } });
  // No settle() is needed: membership follows the store at once, and only the planning waits for a
  // later turn.
  EXPECT_TRUE(imap->candidates_query->contains(20));
  // With both switched off the filter gains the edit-mode and draft conditions. A draft with
  // #security "smime" and no #relayed fails all four alternatives of the last group, while "none"
  // satisfies the fourth.
  EXPECT_THAT(imap_account_manager_t::candidates_query_string(false, false),
    HasSubstr("and ##edit-mode !exists and #relay !exists and (#relayed exists or #draft-edition !exists or #security "
              "!exists or #security = 'none'))"));
}

// When an account finishes a mailbox, a set of messages or a whole pass, the
// candidates of that place are planned again; nothing when there are none.
TEST_F(imap_manager, finished_work_plans_the_candidates_of_its_place_again)
{
  start();
  std::string const ann_inbox = std::string(ann) + "/INBOX";
  // The flags are empty but present, and presence is what makes the message a candidate.
  message(30, { { "#source", ann_inbox }, { "#uid", "1" }, { "#server-flags", "" } });
  message(31, { { "#source", std::string(ann) + "/Work" }, { "#uid", "2" }, { "#server-flags", "" } });
  message(32, { { "#source", std::string(bob) + "/INBOX" }, { "#uid", "3" }, { "#server-flags", "" } });
  // Moved out of ann's INBOX: its old copy there is still to be deleted.
  message(33, { { "#source", std::string(bob) + "/Archive" }, { "#uid", "4" }, { "#old-uid", "9" }, { "#old-source", ann_inbox } });
  message(34, { { "#source", ann_inbox }, { "#uid", "5" } });
  // The arrival of the messages has caused planning of its own. It is run and cleared here, so
  // that the requests counted below come from finished work alone.
  settle();
  imap->planning_requests.clear();

  account_t* const ann_account = imap->accounts.at("ann@a.example").get();
  // The type of the second argument selects the overload: a string names a mailbox, a set of
  // integers names messages. Unlike planning on arrival, this happens inside the call, so no
  // settle() follows.
  imap->did_finish(ann_account, std::string("INBOX"));
  ASSERT_EQ(imap->planning_requests.size(), 1u);
  // 33 now lies in bob's Archive but counts for ann's INBOX through its #old-source; 34 lies there
  // and has nothing left to do.
  EXPECT_EQ(imap->planning_requests[0].message_ids, (id_set_t{ 30, 33 }));
  EXPECT_THAT(imap->planning_requests[0].label, StartsWith("INBOX: 2 candidates in '$IMAPCandidates.filter("));

  imap->planning_requests.clear();
  imap->did_finish(ann_account, std::string("Empty"));
  EXPECT_TRUE(imap->planning_requests.empty());

  // 99 is not among the finished messages and must remain pending, while 30 leaves the set even
  // though it is planned again.
  imap->pending_ids = { 30, 34, 99 };
  imap->did_finish(ann_account, std::set<std::int32_t>{ 30, 34 });
  EXPECT_EQ(imap->pending_ids, std::set<std::int32_t>{ 99 });
  ASSERT_EQ(imap->planning_requests.size(), 1u);
  EXPECT_EQ(imap->planning_requests[0].message_ids, id_set_t{ 30 }) << "34 needs nothing more";
  EXPECT_EQ(imap->planning_requests[0].label, "more to synchronize for 1 of 2 messages\n");
  imap->planning_requests.clear();
  imap->did_finish(ann_account, std::set<std::int32_t>{ 34 });
  EXPECT_TRUE(imap->planning_requests.empty());

  // A synchronized account: its candidates, then kinds 3 and 0.
  listener->changes.clear();
  imap->did_synchronize_server_to_client(ann_account);
  ASSERT_EQ(imap->planning_requests.size(), 1u);
  // All of ann's mailboxes count, so 31 in Work joins 30 and 33. Message 32 is bob's and stays
  // out.
  EXPECT_EQ(imap->planning_requests[0].message_ids, (id_set_t{ 30, 31, 33 }));
  EXPECT_EQ(imap->planning_requests[0].label, "synchronized 'ann@a.example', 3 more candidates");
  EXPECT_THAT(listener->changes, ElementsAre(std::string("3 ") + ann, std::string("0 ") + ann));

  // Offline: only kind 0, no planning.
  imap->planning_requests.clear();
  imap->account("ann@a.example").set_state("", "offline");
  // Cleared after the state change, so that anything reported by going offline is not mistaken for
  // a report of the synchronisation.
  listener->changes.clear();
  imap->did_synchronize_server_to_client(ann_account);
  EXPECT_TRUE(imap->planning_requests.empty());
  EXPECT_THAT(listener->changes, ElementsAre(std::string("0 ") + ann));
}

// Removing an account takes its messages out of the store; those that never
// reached the server go only when the user insists, and the account stays
// (offline) when they do not.
TEST_F(imap_manager, removing_an_account_keeps_unuploaded_messages_unless_the_user_insists)
{
  // Stored before the manager makes its UID map, which reads them.
  std::string const inbox = std::string(ann) + "/INBOX";
  std::int32_t const on_server = stored_message({ { "#source", inbox }, { "#uid", "1" } });
  std::int32_t const copy_pending = stored_message({ { "#source", inbox }, { "#uid", "*" } });
  std::int32_t const never_uploaded = stored_message({ { "#source", inbox } });
  std::int32_t const bobs = stored_message({ { "#source", std::string(bob) + "/INBOX" }, { "#uid", "1" } });
  start();
  // Noted now, because the account is gone by the time the blanked files are compared with it.
  std::string const state_file = imap->account("ann@a.example").state_filepath();

  std::vector<std::string> headers;
  int answer = vez::alert::first_button;
  // The answer is captured by reference, so changing the variable later changes the reply to the
  // next alert. The previous service is put back before these locals go out of scope.
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    headers.push_back(request.header + " / " + request.message);
    return answer;
  });
  imap->remove_account(ann);
  settle();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_THAT(headers[0], HasSubstr("Failed to remove all messages in the “Ann” account"));
  // The two are the message with UID "*" and the one without a UID; neither has a place on the
  // server yet.
  EXPECT_THAT(headers[0], HasSubstr("Some messages (2) in the IMAP account have not been uploaded"));
  EXPECT_EQ(imap->accounts.count("ann@a.example"), 1u) << "\"Do Not Delete\"";
  EXPECT_FALSE(database->msgs->contains(on_server)) << "on the server: removed";
  EXPECT_TRUE(database->msgs->contains(copy_pending));
  EXPECT_TRUE(database->msgs->contains(never_uploaded));
  EXPECT_EQ(imap->get_state(ann), "offline");
  // The account stays, so its state file must not be given up.
  EXPECT_TRUE(imap->files_to_blank.empty());

  listener->changes.clear();
  answer = vez::alert::second_button;
  // The second attempt asks again instead of remembering the first answer, which is why two alerts
  // are counted.
  imap->remove_account(ann);
  settle();
  vez::alert::set_service(previous);
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(imap->accounts.count("ann@a.example"), 0u) << "\"Force Delete\"";
  EXPECT_FALSE(database->msgs->contains(copy_pending));
  EXPECT_FALSE(database->msgs->contains(never_uploaded));
  EXPECT_TRUE(database->msgs->contains(bobs)) << "another account's message stays";
  EXPECT_THAT(listener->changes, Contains(std::string("2 ") + ann)) << "the listeners hear that the account went";
  EXPECT_EQ(imap->files_to_blank, std::vector<std::string>{ state_file });
  EXPECT_TRUE(imap->changed);
}

// A message moved into a mailbox the account does not know yet: the mailbox
// is made (to be created on the server) before the planner runs.
TEST_F(imap_manager, a_candidate_in_an_unknown_mailbox_creates_it_first)
{
  start();
  scripted_imap_account_t& account = imap->account("ann@a.example");
  account.has_handled_data = true;
  // Storing the message is enough to make the mailbox. The checks below run before settle(), so
  // they see the entry, the report and the queued creation while planning is still waiting.
  message(60, { { "#source", std::string(ann) + "/Projects/New" }, { "#uid", "*" } });
  EXPECT_TRUE(imap->exists_mailbox(std::string(ann) + "/Projects/New", true));
  plist::dictionary_t const* entry = account.find_mailbox_dict("Projects/New");
  ASSERT_NE(entry, nullptr);
  // The entry is marked as still to be created on the server, though the mailbox already exists
  // locally.
  EXPECT_TRUE(plist::get_boolean(*entry, "create", false));
  EXPECT_EQ(account.get_mailbox_flags("Projects"), "virtual") << "its parent is a level of the tree only";
  EXPECT_THAT(listener->changes, Contains(std::string("1 ") + ann + "/Projects/New"));
  EXPECT_THAT(account.queued(), Contains("1010 Projects/New")) << "its creation on the server is queued";
  EXPECT_TRUE(imap->planning_requests.empty());
  settle();
  ASSERT_EQ(imap->planning_requests.size(), 1u);
  EXPECT_EQ(imap->planning_requests[0].message_ids, id_set_t{ 60 });

  // Through the URL: an existing name stays, a unique one gets a suffix.
  EXPECT_EQ(imap->create_mailbox(std::string(ann) + "/Projects/New", false), std::string(ann) + "/Projects/New");
  EXPECT_EQ(imap->create_mailbox(std::string(ann) + "/Projects/New", true), std::string(ann) + "/Projects/New-1");
  EXPECT_EQ(imap->create_mailbox(ann, true), no_header_value) << "an account is no mailbox";
  stderr_capture_t capture;
  EXPECT_EQ(imap->create_mailbox("imap://zed@z.example/X", true), no_header_value);
}

TEST_F(imap_manager, mailbox_tree_reports_reach_every_listener_by_kind)
{
  start();
  // Added after the start, so it misses the reports of the accounts. The first listener is cleared
  // to match, and both lists can then be compared with the same expectation.
  auto second = std::make_shared<recording_listener_t>();
  imap->source_callbacks.insert(second);
  listener->changes.clear();
  account_t* const account = imap->accounts.at("ann@a.example").get();
  plist::dictionary_t const mailbox = { { "uuid", std::string(ann) + "/Work" }, { "name", "Work" } };
  imap->did_update_mailbox(account, mailbox);
  imap->did_add_mailbox(account, mailbox);
  imap->did_delete_mailbox(account, mailbox);
  imap->did_rename_mailbox(account, mailbox);
  imap->did_change_standard_mailbox(account, "trash");
  std::string const work = std::string(ann) + "/Work";
  // Kind 3 is absent because it reports a synchronised account. The last entry has no uuid, as a
  // changed standard mailbox is reported without one.
  std::vector<std::string> const expected = { "0 " + work, "1 " + work, "2 " + work, "4 " + work, "5 " };
  EXPECT_EQ(listener->changes, expected);
  EXPECT_EQ(second->changes, expected);

  std::vector<plist::dictionary_t> trees;
  imap->get_accounts(trees);
  EXPECT_EQ(trees.size(), 2u);
}

// Every question and command that names a mailbox by URL reaches the account
// of the URL with the URL's path; unknown URLs warn and answer emptily.
TEST_F(imap_manager, mailbox_urls_reach_their_account)
{
  write_state({ { "mailboxes", plist::dictionary_t{ { "INBOX", entry() }, { "Work", entry({ { "schedule", "never" } }) } } } },
    "ann@a.example");
  write_state({ { "mailboxes", plist::dictionary_t{ { "INBOX", entry() } } } }, "bob@b.example");
  start();
  scripted_imap_account_t& account = imap->account("ann@a.example");
  plist::dictionary_t scratch;
  // The hierarchy itself is not read; the call is made for what it does to the account.
  account.get_hierarchy(scratch);
  imap->account("bob@b.example").get_hierarchy(scratch);

  std::string path;
  EXPECT_EQ(imap->account_for_url(std::string(ann) + "/Work/Sub", path), &account);
  EXPECT_EQ(path, "Work/Sub");
  // The variable still holds "Work/Sub" from the call above, so the empty result shows that the
  // path is overwritten for a URL without a mailbox.
  EXPECT_EQ(imap->account_for_url(ann, path), &account);
  EXPECT_EQ(path, "");
  EXPECT_EQ(imap->account_for_url(std::string(bob) + "/INBOX", path), &imap->account("bob@b.example"));

  EXPECT_TRUE(imap->exists_mailbox(std::string(ann) + "/Work", true));
  EXPECT_FALSE(imap->exists_mailbox(std::string(ann) + "/Play", true));
  EXPECT_EQ(imap->get_mailbox_schedule(std::string(ann) + "/Work"), "never");
  EXPECT_EQ(imap->get_state(std::string(ann) + "/INBOX"), account.get_state("INBOX"));
  EXPECT_EQ(imap->normalize_mailbox(std::string(ann) + "/Work"), std::string(ann) + "/Work");
  EXPECT_EQ(imap->get_mailbox_type(std::string(ann) + "/INBOX"), "inbox");
  // The answer comes from the "sent" setting in the file; bob's saved state lists only INBOX.
  EXPECT_EQ(imap->get_standard_mailbox(std::string(bob), "sent"), std::string(bob) + "/Sent Items");
  EXPECT_EQ(imap->get_standard_mailbox("inbox"), std::string(ann) + "/INBOX") << "the first key";
  EXPECT_EQ(imap->name_for_source(std::string(bob) + "/INBOX"), "Bob");
  EXPECT_EQ(imap->hostname_for_source(std::string(bob) + "/INBOX"), "b.example");
  EXPECT_EQ(imap->get_smtp_server_urls(), std::set<std::string>{ "smtp://bob@b.example" });
  EXPECT_EQ(imap->account_with_smtp_server_url("smtp://bob@b.example"), &imap->account("bob@b.example"));
  // The user and server are those of an existing account, but ann has no "smtp" setting, and only
  // that setting is compared.
  EXPECT_EQ(imap->account_with_smtp_server_url("smtp://ann@a.example"), nullptr);
  EXPECT_TRUE(imap->allow_connected_mailbox_schedule(ann));

  // The account's own schedule is a setting: the file is saved; a mailbox's is state.
  imap->changed = false;
  imap->set_mailbox_schedule(std::string(ann) + "/Work", "connected");
  EXPECT_FALSE(imap->changed);
  imap->set_mailbox_schedule(ann, "300");
  EXPECT_TRUE(imap->changed);
  imap->changed = false;
  imap->set_name(ann, "Ann");
  EXPECT_FALSE(imap->changed) << "same name";
  // A mailbox URL serves to name its account: the account gets the new name, not the inbox.
  imap->set_name(std::string(ann) + "/INBOX", "Ann at work");
  EXPECT_EQ(account.get_name(), "Ann at work");
  EXPECT_TRUE(imap->changed);

  // Renames stay within one account; the inbox is never deleted.
  std::string const work = std::string(ann) + "/Work";
  EXPECT_FALSE(imap->rename_mailbox(work, std::string(bob) + "/Work"));
  // The refused rename must leave no trace, or the account would still carry it out later.
  EXPECT_FALSE(account.is_renamed("Work"));
  EXPECT_TRUE(imap->rename_mailbox(work, std::string(ann) + "/Play"));
  // A rename is only noted on the entry, which stays under its old name; that is why the old URL
  // still works for the deletion below.
  EXPECT_EQ(string_entry(*account.find_mailbox_dict("Work"), "new_mailbox_name"), "Play");
  EXPECT_FALSE(imap->delete_mailbox(std::string(bob) + "/INBOX"));
  EXPECT_FALSE(imap->is_deleted(std::string(bob) + "/INBOX"));
  EXPECT_TRUE(imap->delete_mailbox(work));
  EXPECT_TRUE(imap->is_deleted(work));

  // Synchronising by type, across the accounts that have a mailbox object for it.
  account.has_handled_data = true;
  imap->account("bob@b.example").has_handled_data = true;
  imap->synchronize("inbox", false, false);
  EXPECT_THAT(account.queued(), Contains(HasSubstr(" INBOX")));
  EXPECT_THAT(imap->account("bob@b.example").queued(), Contains(HasSubstr(" INBOX")));

  // Each question is wrapped in a function so that it runs inside the loop, where its warning can
  // be captured, and not while the table is built.
  struct unknown_t {
    char const* what;
    std::function<bool()> answers_emptily;
  };
  std::string const gone = "imap://zed@z.example/INBOX";
  std::vector<unknown_t> const unknown = {
    { "get_state", [&] { return imap->get_state(gone) == "deleted"; } },
    { "exists_mailbox", [&] { return !imap->exists_mailbox(gone, false); } },
    { "normalize_mailbox", [&] { return imap->normalize_mailbox(gone) == no_header_value; } },
    { "get_quotas", [&] { return imap->get_quotas(gone) == nullptr; } },
    { "get_mailbox_flags", [&] { return imap->get_mailbox_flags(gone).empty(); } },
    { "is_deleted", [&] { return !imap->is_deleted(gone); } },
    { "delete_mailbox", [&] { return !imap->delete_mailbox(gone); } },
    { "rename_mailbox", [&] { return !imap->rename_mailbox(gone, gone + "-2"); } },
    { "get_mailbox_type", [&] { return imap->get_mailbox_type(gone) == no_header_value; } },
    { "get_delete_behavior", [&] { return imap->get_delete_behavior(gone) == no_header_value; } },
    { "get_mailbox_schedule", [&] { return imap->get_mailbox_schedule(gone) == no_header_value; } },
    { "allow_connected_mailbox_schedule", [&] { return !imap->allow_connected_mailbox_schedule(gone); } },
    { "get_fast_synchronization_time", [&] { return imap->get_fast_synchronization_time(gone) == 0.0; } },
    { "hierarchy_for_url", [&] { return imap->hierarchy_for_url(gone).empty(); } },
  };
  for(unknown_t const& u : unknown)
  {
    // A new capture for each question keeps the warnings of the earlier ones out of the count.
    stderr_capture_t capture;
    EXPECT_TRUE(u.answers_emptily()) << u.what;
    std::string const printed = capture.text();
    EXPECT_THAT(printed, HasSubstr("Warning: Unable to find account for URL: “" + gone + "”")) << u.what;
    // The first and the last occurrence being at the same place means there is exactly one, since
    // the check above has already found the warning.
    EXPECT_EQ(printed.find("Warning"), printed.rfind("Warning")) << u.what << ": warned once";
  }

  // Without a warning: the preview mailbox, names of sources, standard
  // mailboxes of a server.
  stderr_capture_t quiet;
  EXPECT_EQ(imap->get_mailbox_type(database::temporary_source), no_header_value);
  EXPECT_EQ(imap->name_for_source(gone), "Unknown");
  EXPECT_EQ(imap->hostname_for_source(gone), "Unknown");
  EXPECT_EQ(imap->get_standard_mailbox(gone, "inbox"), no_header_value);
  EXPECT_EQ(quiet.text(), "");

  message(40, { { "#source", gone } });
  stderr_capture_t capture;
  // This form starts from a message: its source leads to the account. The source has no account
  // here, so the warning names the message and the type asked for instead of the URL.
  EXPECT_EQ(imap->get_standard_mailbox(40, "trash"), no_header_value);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Unable to find standard mailbox for message 40 (trash)"));
  message(41, { { "#source", std::string(bob) + "/INBOX" } });
  EXPECT_EQ(imap->get_standard_mailbox(41, "sent"), std::string(bob) + "/Sent Items");
}

} // namespace
} // namespace ks::test
