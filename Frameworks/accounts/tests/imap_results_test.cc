// Applying results to an IMAP account: the account-wide stages, the results
// of mailbox operations, the mailbox's status values and synchronisation
// times, and the first failure handling.
#include "imap_account_test_support.h"

#include <accounts/account_logs.h>
#include <network/imap.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Drives a scripted IMAP account through one action at a time and checks what each result leaves
// behind. A test lists some mailboxes, starts an action, fills in what a connection would report,
// and hands the connection back with a result or a failure. It then compares the stored mailbox
// dictionaries, the mailbox objects, the notifications recorded by the manager and the queued
// follow-up actions. The order matters: a result is applied to the connection that start()
// returned, and the changed flag stays set until a test clears it, so it is reset between steps.
class imap_results : public imap_fixture_t {
protected:
  // Setting up the mailboxes may itself mark the account as changed. The flag is cleared here so
  // that a later check of it speaks only of the result under test.
  std::shared_ptr<scripted_imap_account_t> listed(plist::dictionary_t entries)
  {
    auto account = make_listed_account(std::move(entries));
    account->changed = false;
    return account;
  }
  static std::shared_ptr<imap_action_t> action(std::int32_t kind, std::string const& name)
  {
    return std::make_shared<imap_action_t>(kind, name);
  }
  // Runs the action and applies the result.
  static void run(scripted_imap_account_t& account, std::shared_ptr<imap_action_t> const& action,
    std::shared_ptr<imap_result_t> result = std::make_shared<imap_result_t>())
  {
    // ASSERT_NE returns from the function it stands in, so a null connection ends this helper but
    // not the calling test. The result is then never applied, and the checks that follow in the
    // test fail as well.
    std::shared_ptr<connection_t> const connection = account.start(action);
    ASSERT_NE(connection, nullptr);
    account.apply(connection, std::move(result));
  }
  static plist::dictionary_t const& entry_of(scripted_imap_account_t const& account, std::string const& name)
  {
    // The fallback is static because a reference to it is returned. A missing mailbox therefore
    // reads as an empty dictionary, so a count of 0 for a key does not prove that the mailbox
    // exists; tests that care check find_mailbox_dict() first.
    static plist::dictionary_t const none;
    plist::dictionary_t const* found = account.find_mailbox_dict(name);
    return found ? *found : none;
  }
};

TEST_F(imap_results, a_disconnect_result_only_finishes_the_connection)
{
  // The log lines are part of what is checked, so logging has to be on before the action starts.
  vez::defaults::set("LoggingEnabled", true);
  reset_account_log_settings_for_testing();
  auto account = listed({ { "Work", entry() } });
  // The value 77 differs from the 10 that other results set, so finding it again proves that the
  // delay was not reset.
  account->retry_delay = 77;
  auto result = std::make_shared<imap_result_t>();
  // Throttling, the Gmail mark and a quota are put into the result on purpose. Another kind of
  // action would record them, so their absence afterwards shows that a disconnect leaves before
  // those stages.
  result->is_gimap = true;
  result->throttled = true;
  result->has_quotas = true;
  result->quotas[{ "", "STORAGE" }] = { 1, 2 };
  auto const connection = account->start(action(action_kind::disconnect, "Work"));
  // Starting the action may write log lines too. The count taken here is the index of the first
  // line written by apply().
  std::size_t const lines_before = account->log_lines().size();
  account->apply(connection, result);

  EXPECT_TRUE(account->has_handled_data);
  EXPECT_EQ(account->retry_delay, 77);
  EXPECT_FALSE(account->throttled);
  EXPECT_FALSE(account->changed);
  EXPECT_EQ(account->state.count("is_gimap"), 0u);
  EXPECT_EQ(account->state.count("quotas"), 0u);
  EXPECT_TRUE(account->active_connections.empty());
  std::vector<std::string> const lines = account->log_lines();
  ASSERT_GT(lines.size(), lines_before);
  EXPECT_EQ(lines[lines_before], "Handle data for action (3)");
  // rfind() with position 0 can match only at the start of the line, which makes it a prefix test.
  // No line written by apply() may begin with a mailbox report.
  EXPECT_EQ(std::count_if(lines.begin() + lines_before, lines.end(),
              [](std::string const& line) { return line.rfind(" Mailbox “", 0) == 0; }),
    0);
  reset_account_log_settings_for_testing();
}

TEST_F(imap_results, every_other_result_resets_the_retry_delay_and_follows_throttling)
{
  auto account = listed({ { "Work", entry() } });
  // The account is put into the condition left by earlier failures, with a long delay and the
  // failure mark set. A single successful result has to undo both, bringing 640 back to 10.
  account->retry_delay = 640;
  account->last_action_failed = true;
  auto result = std::make_shared<imap_result_t>();
  result->throttled = true;
  run(*account, action(action_kind::list_subscriptions, ""), result);
  EXPECT_EQ(account->retry_delay, 10);
  EXPECT_FALSE(account->last_action_failed);
  EXPECT_TRUE(account->throttled);
  EXPECT_TRUE(account->active_connections.empty());
}

TEST_F(imap_results, gmail_is_recorded_once_and_never_unset)
{
  // Each row gives the stored value, the reported one, the value expected afterwards and whether a
  // save is due. An absent key and a stored false are different cases: the report is recorded for
  // the first but ignored for the second.
  struct {
    std::optional<bool> stored;
    bool reported;
    std::optional<bool> after;
    bool changed;
  } const cases[] = {
    { std::nullopt, true, true, true },
    { false, true, false, false }, // an existing key is left as it is
    { true, false, true, false },
    { std::nullopt, false, std::nullopt, false },
  };
  for(auto const& c : cases)
  {
    // A new account for each row keeps the value recorded by one row from becoming the stored
    // value of the next.
    auto account = listed({});
    if(c.stored)
      account->state["is_gimap"] = *c.stored;
    auto result = std::make_shared<imap_result_t>();
    result->is_gimap = c.reported;
    run(*account, action(action_kind::list_subscriptions, ""), result);
    // An optional keeps an absent key apart from a stored false, which get_boolean() alone would
    // report alike because of its default.
    std::optional<bool> after;
    if(account->state.count("is_gimap"))
      after = plist::get_boolean(account->state, "is_gimap", false);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(account->changed, c.changed);
  }
}

TEST_F(imap_results, quotas_replace_the_stored_ones_only_when_they_differ)
{
  auto account = listed({});
  // The result keys each quota by root and resource and holds usage and limit as a pair. The
  // stored form nests them instead, root first and then resource, so these three quotas become two
  // outer entries, the empty root with two resources and "Shared" with one.
  auto quotas = [](std::uint64_t limit) {
    auto result = std::make_shared<imap_result_t>();
    result->has_quotas = true;
    result->quotas[{ "", "STORAGE" }] = { 10, limit };
    result->quotas[{ "", "MESSAGE" }] = { 3, 1000 };
    result->quotas[{ "Shared", "STORAGE" }] = { 0, 5 };
    return result;
  };
  run(*account, action(action_kind::list_subscriptions, ""), quotas(2048));
  EXPECT_TRUE(account->changed);
  // A copy is taken, not the pointer, so that the comparison after the second result is with the
  // earlier contents and not with the same dictionary.
  plist::dictionary_t const stored = *account->get_quotas();
  ASSERT_EQ(stored.size(), 2u);
  std::uint64_t usage = 0, limit = 0;
  plist::dictionary_t const* root = plist::get_dictionary(stored, "");
  ASSERT_NE(root, nullptr);
  plist::dictionary_t const* storage = plist::get_dictionary(*root, "STORAGE");
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(plist::convert_to(storage->at("usage"), usage));
  ASSERT_TRUE(plist::convert_to(storage->at("limit"), limit));
  EXPECT_EQ(usage, 10u);
  EXPECT_EQ(limit, 2048u);

  account->changed = false;
  // Equal quotas must not mark the account, or each result that reports them would cause a save.
  run(*account, action(action_kind::list_subscriptions, ""), quotas(2048));
  EXPECT_FALSE(account->changed);
  EXPECT_EQ(*account->get_quotas(), stored);

  // Only the limit of one resource differs, 4096 in place of 2048, and that is enough to replace
  // the stored quotas.
  run(*account, action(action_kind::list_subscriptions, ""), quotas(4096));
  EXPECT_TRUE(account->changed);
  auto const* replaced = plist::get_dictionary(*plist::get_dictionary(*account->get_quotas(), ""), "STORAGE");
  ASSERT_TRUE(plist::convert_to(replaced->at("limit"), limit));
  EXPECT_EQ(limit, 4096u);

  // No quota roots at all and nothing stored: nothing to record.
  auto fresh = listed({});
  auto empty = std::make_shared<imap_result_t>();
  empty->has_quotas = true;
  run(*fresh, action(action_kind::list_subscriptions, ""), empty);
  EXPECT_FALSE(fresh->changed);
  // The quotas stay absent, which is a null pointer here, and are not stored as an empty
  // dictionary.
  EXPECT_EQ(fresh->get_quotas(), nullptr);
}

TEST_F(imap_results, a_create_result_ends_the_pending_creation)
{
  auto account = listed({ { "Projects", entry({ { "create", true }, { "new", true } }) } });
  run(*account, action(action_kind::create_mailbox, "Projects"));
  // Only the "create" mark is checked, as it is the one that stands for the pending creation.
  EXPECT_EQ(entry_of(*account, "Projects").count("create"), 0u);
  EXPECT_TRUE(account->changed);
  // Contains() allows other updates to have been recorded along the way; the one for this mailbox
  // must be among them.
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), Contains(std::string(account_url) + "/Projects"));
  EXPECT_THAT(account->queued(), IsEmpty());
}

// The server created a mailbox that was deleted here meanwhile: it is
// deleted there again, but only while it is empty.
TEST_F(imap_results, a_create_result_for_a_mailbox_without_object_queues_its_deletion)
{
  auto account = listed({ { "Work", entry() } });
  auto const creation = account->start(action(action_kind::create_mailbox, "Gone"));
  ASSERT_NE(creation, nullptr);
  // Leaves "Gone" with neither a stored entry nor an object, whatever start() did for it, as if it
  // had been deleted while the creation was under way.
  account->state["mailboxes"] = plist::dictionary_t{ { "Work", entry() } };
  account->mailboxes.erase("Gone");
  account->changed = false;
  account->apply(creation, std::make_shared<imap_result_t>());
  // The queue is shown as the number of the action kind followed by the mailbox name, so exactly
  // one action is waiting and it concerns "Gone".
  EXPECT_THAT(account->queued(), ElementsAre("1011 Gone"));
  EXPECT_EQ(account->find_mailbox_dict("Gone"), nullptr); // the state is not touched

  // Another client put a message there: the server refuses, the deletion is
  // withdrawn and the mailbox comes back to be synchronised.
  auto const deletion = account->started.front();
  account->fail(deletion, imap_code::mailbox_not_empty);
  // The mailbox must return in both places that describe it, the stored dictionary and the object.
  // The entry must not carry a "delete" mark, which would ask for the deletion again.
  ASSERT_NE(account->find_mailbox_dict("Gone"), nullptr);
  EXPECT_EQ(entry_of(*account, "Gone").count("delete"), 0u);
  EXPECT_NE(account->mailbox_object("Gone"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->adds), ElementsAre(std::string(account_url) + "/Gone"));
  EXPECT_THAT(account->queued(), ElementsAre("1002 Gone"));
}

TEST_F(imap_results, a_refused_deletion_of_a_known_mailbox_is_withdrawn_without_retry)
{
  auto account = listed({ { "Old", entry({ { "delete", true } }) } });
  auto const deletion = account->start(action(action_kind::delete_mailbox, "Old"));
  account->fail(deletion, imap_code::mailbox_not_empty);
  EXPECT_EQ(entry_of(*account, "Old").count("delete"), 0u);
  EXPECT_NE(account->mailbox_object("Old"), nullptr);
  // The mailbox never left the account here, since its entry and object are still present, so no
  // addition is announced. In the preceding test it had gone and had to be added again.
  EXPECT_THAT(manager->adds, IsEmpty());
  EXPECT_THAT(account->queued(), ElementsAre("1002 Old")); // brings in what kept it
  // The refusal is an answer and not a failed try: the retry count stays at 0 and the same
  // deletion is not sent again.
  EXPECT_EQ(deletion->get_action()->retry_count, 0u);
  EXPECT_FALSE(account->last_action_failed); // handled: no retry timer
  EXPECT_EQ(account->retry_timer, nullptr);
}

TEST_F(imap_results, a_delete_result_removes_the_mailbox_unless_local_messages_remain)
{
  // "Kept" starts with a UIDVALIDITY and a UIDNEXT so that the test can see both disappear
  // together with the "delete" mark.
  auto account = listed({ { "Empty", entry({ { "delete", true } }) },
    { "Kept", entry({ { "delete", true }, { "uidvalidity", 7 }, { "uidnext", 9 } }) } });
  // A message of "Kept" is still stored here.
  message(1, { { "#source", std::string(account_url) + "/Kept" }, { "#uid", "12" } });
  uid_values->update_message_location(1, 1, std::string(), 0, std::string(account_url) + "/Kept", 12, 12, true);
  // Guards the premise of the second half: with a size of 0, "Kept" would be removed just like
  // "Empty".
  ASSERT_EQ(account->mailbox_size("Kept"), 1u);

  run(*account, action(action_kind::delete_mailbox, "Empty"));
  EXPECT_EQ(account->find_mailbox_dict("Empty"), nullptr);
  EXPECT_EQ(account->mailbox_object("Empty"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes), ElementsAre(std::string(account_url) + "/Empty"));

  // Clears the updates recorded so far, so that the one expected below can only come from the
  // second deletion. The recorded deletions are kept, and their count must stay at 1.
  manager->updates.clear();
  run(*account, action(action_kind::delete_mailbox, "Kept"));
  // This has to come before the comparison with an empty dictionary, because entry_of() also
  // returns an empty dictionary for a mailbox that is gone.
  ASSERT_NE(account->find_mailbox_dict("Kept"), nullptr);
  EXPECT_EQ(entry_of(*account, "Kept"), plist::dictionary_t()); // an empty entry, nothing pending
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), Contains(std::string(account_url) + "/Kept"));
  EXPECT_EQ(manager->deletes.size(), 1u);
}

TEST_F(imap_results, after_a_rename_every_later_stage_works_on_the_new_name)
{
  // The entry holds the pending new name and an old last seen UID of 4. The name must disappear
  // with the rename, and the 4 must become the reported 8 under the new name.
  auto account = listed({ { "Old", entry({ { "new_mailbox_name", "New" }, { "last_seen_uid", 4 } }) } });
  message(1, { { "#source", std::string(account_url) + "/Old" }, { "#uid", "3" } });
  uid_values->update_message_location(1, 1, std::string(), 0, std::string(account_url) + "/Old", 3, 3, true);
  // The constructor with two names makes a rename action, while the helper above takes a kind and
  // a single name.
  auto rename = std::make_shared<imap_action_t>("Old", "New");
  auto const connection = account->start(rename);
  // These are set after start() so that nothing it does to the action can replace them before the
  // result is applied.
  rename->uidvalidity = 99; // as the connection reports them
  rename->last_seen_uid = 8;
  rename->uidnext = 9;
  auto result = std::make_shared<imap_result_t>();
  result->complete = true; // a full listing in which the message is still there
  auto still_there = std::make_shared<message_flags_update_t>();
  // The flag set is empty but marked as present, so this record says that UID 3 exists and has no
  // flags.
  still_there->set_has_flags();
  result->add_message_update(3, still_there);
  account->apply(connection, result);

  EXPECT_EQ(account->find_mailbox_dict("Old"), nullptr);
  plist::dictionary_t const& moved = entry_of(*account, "New");
  EXPECT_EQ(moved.count("new_mailbox_name"), 0u);
  EXPECT_EQ(plist::get_integer(moved, "uidvalidity", 0), 99u);
  EXPECT_EQ(plist::get_integer(moved, "last_seen_uid", 0), 8u);
  EXPECT_EQ(plist::get_integer(moved, "uidnext", 0), 9u);
  // The result was a complete listing, so the synchronisation time is written as well, and it has
  // to land in the renamed entry.
  EXPECT_EQ(moved.count("synchronization_time"), 1u);
  // The stored message must follow the mailbox. Its source header and the counts of both names are
  // checked, so a message left behind under "Old" or counted twice would show.
  EXPECT_EQ(database->get_header_string(1, "#source"), std::string(account_url) + "/New");
  EXPECT_EQ(account->mailbox_size("New"), 1u);
  EXPECT_EQ(account->mailbox_size("Old"), 0u);
  ASSERT_NE(account->mailbox_object("New"), nullptr);
  // The object is filed under the new name and must also carry it; changing only the key would
  // leave the two in disagreement.
  EXPECT_EQ(account->mailbox_object("New")->name, "New");
  ASSERT_EQ(manager->renames.size(), 1u);
  EXPECT_EQ(string_entry(manager->renames[0], "oldUUID"), std::string(account_url) + "/Old");
}

TEST_F(imap_results, status_values_of_the_mailbox_and_of_a_destination)
{
  // The stored values start at 5, 1 and 6. A reported 0 or 0xFFFFFFFF leaves the stored value
  // alone, separately for each field: in the fourth row only UIDVALIDITY 2 gets through, and in
  // the last row only the last seen UID 7. One accepted value that differs is enough to mark the
  // account.
  struct {
    std::uint32_t last_seen, uidvalidity, uidnext;
    std::uint32_t stored_last_seen, stored_uidvalidity, stored_uidnext;
    bool changed;
  } const cases[] = {
    { 0, 0, 0, 5, 1, 6, false },              // nothing reported: nothing changes
    { 8, 1, 9, 8, 1, 9, true },
    { 5, 1, 6, 5, 1, 6, false },              // the same values
    { 0xFFFFFFFF, 2, 0, 5, 2, 6, true },      // an unexpected last seen UID never reaches the state
    { 7, 0, 0xFFFFFFFF, 7, 1, 6, true },      // UIDNEXT not known
  };
  for(auto const& c : cases)
  {
    auto account = listed({ { "Work", entry({ { "last_seen_uid", 5 }, { "uidvalidity", 1 }, { "uidnext", 6 } }) } });
    auto store = action(action_kind::store_flags, "Work");
    store->last_seen_uid = c.last_seen;
    store->uidvalidity = c.uidvalidity;
    store->uidnext = c.uidnext;
    auto const connection = account->start(store);
    // The values are assigned again because start() may have altered the action's fields; what
    // counts is what they hold when the result is applied.
    store->last_seen_uid = c.last_seen; // as the connection reports them
    store->uidvalidity = c.uidvalidity;
    store->uidnext = c.uidnext;
    // Clears anything that start() set, so that the flag reflects the result alone.
    account->changed = false;
    account->apply(connection, std::make_shared<imap_result_t>());
    plist::dictionary_t const& work = entry_of(*account, "Work");
    // The reported last seen UID is different in each row, so printing it is enough to tell which
    // row failed.
    EXPECT_EQ(plist::get_integer(work, "last_seen_uid", 0), c.stored_last_seen) << c.last_seen;
    EXPECT_EQ(plist::get_integer(work, "uidvalidity", 0), c.stored_uidvalidity) << c.last_seen;
    EXPECT_EQ(plist::get_integer(work, "uidnext", 0), c.stored_uidnext) << c.last_seen;
    EXPECT_EQ(account->changed, c.changed) << c.last_seen;
  }

  // A copy concerns two mailboxes. The action runs on "Work", yet the UIDVALIDITY reported for the
  // destination must be stored with "Archive", replacing 3 by 44.
  auto account = listed({ { "Work", entry() }, { "Archive", entry({ { "uidvalidity", 3 } }) } });
  auto copy = action(action_kind::copy_messages, "Work");
  copy->destination_mailbox = "Archive";
  auto const connection = account->start(copy);
  copy->destination_mailbox = "Archive";
  copy->destination_uidvalidity = 44;
  account->apply(connection, std::make_shared<imap_result_t>());
  EXPECT_EQ(plist::get_integer(entry_of(*account, "Archive"), "uidvalidity", 0), 44u);
}

TEST_F(imap_results, synchronisation_times_and_the_mailbox_state)
{
  auto account = listed({ { "Work", entry({ { "mailbox_state", "failed" } }) } });
  // Both helpers look the entry up anew on each call, so they see the current value even if a
  // result replaced the dictionary. An absent time reads as 0.
  auto sync_time = [&] { return plist::get_integer(entry_of(*account, "Work"), "synchronization_time", 0); };
  auto fast_time = [&] { return plist::get_integer(entry_of(*account, "Work"), "fast_synchronization_time", 0); };
  // The stored times count seconds from the start of 2001 in UTC, which is 978307200 seconds after
  // the Unix epoch.
  std::uint32_t const since_2001 = std::uint32_t(start_time - 978307200);

  run(*account, action(action_kind::quick_synchronize_mailbox, "Work"));
  // A successful synchronisation clears the earlier failure, even when it is only a quick one.
  EXPECT_EQ(entry_of(*account, "Work").count("mailbox_state"), 0u);
  EXPECT_EQ(fast_time(), since_2001);
  EXPECT_EQ(sync_time(), 0u); // a quick synchronisation is not a full one

  clock->advance(100);
  run(*account, action(action_kind::synchronize_mailbox, "Work"));
  // A full synchronisation also counts as a quick one, so both times move to 100 seconds after the
  // start.
  EXPECT_EQ(fast_time(), since_2001 + 100);
  EXPECT_EQ(sync_time(), since_2001 + 100);

  // A complete listing of another kind counts as a full synchronisation.
  clock->advance(100);
  auto complete = std::make_shared<imap_result_t>();
  complete->complete = true;
  run(*account, action(action_kind::fetch_bodies, "Work"), complete);
  EXPECT_EQ(sync_time(), since_2001 + 200);
  clock->advance(100);
  // The same kind of action without the complete flag leaves the time at 200 although the clock
  // stands at 300. The flag made the difference before, not the kind of action.
  run(*account, action(action_kind::fetch_bodies, "Work"));
  EXPECT_EQ(sync_time(), since_2001 + 200);
}

// A resynchronisation that found nothing new leaves new times behind and
// nothing else: no save for them until the saved state is ten minutes old
// (a save for any other reason writes them too).
TEST_F(imap_results, synchronisation_times_alone_are_saved_lazily)
{
  auto account = listed({ { "Work", entry() } });
  auto fast_time = [&] { return plist::get_integer(entry_of(*account, "Work"), "fast_synchronization_time", 0); };
  std::uint32_t const since_2001 = std::uint32_t(start_time - 978307200);

  run(*account, action(action_kind::quick_synchronize_mailbox, "Work"));
  EXPECT_EQ(fast_time(), since_2001);
  EXPECT_FALSE(account->changed);
  // One second short of the limit. The new time is still stored in memory, so a save for another
  // reason would include it, but it does not ask for a save by itself.
  clock->advance(599);
  run(*account, action(action_kind::synchronize_mailbox, "Work"));
  EXPECT_EQ(plist::get_integer(entry_of(*account, "Work"), "synchronization_time", 0), since_2001 + 599);
  EXPECT_FALSE(account->changed);
  // Now exactly 600 seconds have passed, which shows that the limit itself already counts as old.
  clock->advance(1);
  run(*account, action(action_kind::quick_synchronize_mailbox, "Work"));
  EXPECT_TRUE(account->changed) << "the saved times are ten minutes old";

  // The save restarts the ten minutes. The next result comes 900 seconds after the start but only
  // 300 after the save, so its new time waits again.
  account->changed = false;
  atomic_saving::atomic_saving_t saving(support);
  account->save(saving);
  clock->advance(300);
  run(*account, action(action_kind::quick_synchronize_mailbox, "Work"));
  EXPECT_EQ(fast_time(), since_2001 + 900);
  EXPECT_FALSE(account->changed) << "saved five minutes ago";

  // A failed mailbox that synchronises again is a change of its own.
  (*account->get_mailbox_dict("Work", false))["mailbox_state"] = "failed";
  // No time has passed since the last result, so the mark cannot come from the age of the save. It
  // comes from the removal of "mailbox_state".
  run(*account, action(action_kind::quick_synchronize_mailbox, "Work"));
  EXPECT_TRUE(account->changed);
}

TEST_F(imap_results, highest_modseq_is_stored_and_marks_the_account_when_it_moves)
{
  auto account = listed({ { "Work", entry() } });
  auto with_modseq = [](std::uint64_t modseq) {
    auto result = std::make_shared<imap_result_t>();
    result->highest_modseq = modseq;
    return result;
  };
  // The value is larger than the 4294967295 that 32 bits can hold, so a narrowing anywhere on the
  // way into the state or out of it would change it.
  run(*account, action(action_kind::store_flags, "Work"), with_modseq(5'000'000'000));
  std::uint64_t stored = 0;
  ASSERT_TRUE(plist::convert_to(entry_of(*account, "Work").at("highest_modseq"), stored));
  EXPECT_EQ(stored, 5'000'000'000u);
  EXPECT_TRUE(account->changed);
  account->changed = false;
  run(*account, action(action_kind::store_flags, "Work"), with_modseq(5'000'000'000));
  EXPECT_FALSE(account->changed) << "the same value needs no save";
  // A step of one must be noticed, even this far above the 32-bit range.
  run(*account, action(action_kind::store_flags, "Work"), with_modseq(5'000'000'001));
  EXPECT_TRUE(account->changed);
  account->changed = false;
  // Zero means that the result brought no sequence, so it must not mark the account.
  run(*account, action(action_kind::store_flags, "Work"), with_modseq(0));
  EXPECT_FALSE(account->changed);
}

TEST_F(imap_results, a_complete_list_records_the_namespace_and_ends_forced_synchronisation)
{
  auto account = listed({});
  // The forced synchronisation may end only when the whole set of mailboxes is known. The partial
  // list therefore leaves it on, and also leaves its namespace unrecorded, although it has the
  // same mailbox and namespace as the complete one.
  account->force_synchronize_all = true;
  auto partial = std::make_shared<imap_result_t>();
  mailbox_info_t not_selectable; // nothing to synchronise
  not_selectable.attributes.insert("\\Noselect");
  partial->mailboxes["Top"] = not_selectable;
  partial->private_namespaces = { "INBOX" };
  run(*account, action(action_kind::list_subscriptions, ""), partial);
  EXPECT_TRUE(account->force_synchronize_all);
  EXPECT_EQ(account->get_private_namespace(), "");

  auto complete = std::make_shared<imap_result_t>();
  complete->complete_set_of_mailboxes = true;
  complete->mailboxes["Top"] = not_selectable;
  complete->private_namespaces = { "INBOX", "Other" };
  run(*account, action(action_kind::list_mailboxes, ""), complete);
  EXPECT_FALSE(account->force_synchronize_all);
  // Two private namespaces were reported and the first is taken.
  EXPECT_EQ(account->get_private_namespace(), "INBOX");
}

TEST_F(imap_results, a_result_for_a_mailbox_without_object_is_dropped)
{
  auto account = listed({ { "Work", entry() } });
  auto const connection = account->start(action(action_kind::synchronize_mailbox, "Work"));
  // Only the object is removed and the stored entry stays, so it is the missing object that makes
  // the account drop the result.
  account->mailboxes.erase("Work");
  auto result = std::make_shared<imap_result_t>();
  result->add_message_update(3, std::make_shared<message_expunge_t>());
  // The capture covers just this one call. It has to be ended by GetCapturedStderr() before the
  // text can be checked.
  testing::internal::CaptureStderr();
  account->apply(connection, result);
  std::string const errors = testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, testing::HasSubstr("Fatal: Results reported for unknown mailbox (Work). Should never happen!\n"));
  EXPECT_THAT(errors, testing::HasSubstr(" Message updates (1) reported for 'Work'\n"));
  // The entry still exists and could have been given a time, so its absence shows that the result
  // was dropped before that stage.
  EXPECT_EQ(entry_of(*account, "Work").count("synchronization_time"), 0u);
  EXPECT_TRUE(account->active_connections.empty()); // the connection is still handed back
}

// Servers may put a message's size before its body in one response.
TEST_F(imap_results, a_newly_fetched_message_gets_its_size_whatever_the_order)
{
  auto account = listed({ { "Work", entry() } });
  account->mailbox_object("Work")->uids_to_fetch = { 5, 6 };
  std::string const text = "From: a@example.com\nSubject: s\n\nBody.\n";
  // Each call builds a new body part, so the two messages do not share one.
  auto body = [&] {
    byte_vector_t bytes(text.begin(), text.end());
    return std::make_shared<message_body_update_t>(copy_body_part(bytes));
  };
  auto result = std::make_shared<imap_result_t>();
  // For UID 5 the size comes while no such message is stored yet, so it has to be kept until the
  // body has arrived. UID 6 has the usual order, and the different sizes 42 and 43 would reveal a
  // mix-up.
  result->add_message_update(5, std::make_shared<message_size_t>(42));
  result->add_message_update(5, body());
  result->add_message_update(6, body());
  result->add_message_update(6, std::make_shared<message_size_t>(43));
  run(*account, action(action_kind::fetch_bodies, "Work"), result);

  // UIDs are unique only within a mailbox, so the lookups by UID that follow need the mailbox to
  // be selected first.
  uid_values->set_primary_value(std::string(account_url) + "/Work");
  ASSERT_TRUE(uid_values->contains(5));
  ASSERT_TRUE(uid_values->contains(6));
  EXPECT_EQ(database->get_header_string(uid_values->msg_id_for_uid(5), "#imap-size"), "42");
  EXPECT_EQ(database->get_header_string(uid_values->msg_id_for_uid(6), "#imap-size"), "43");
}

// Another client changes the flags of a message while it downloads. Every
// order in which the account can learn of it ends with the server's flags
// stored, or with a modification sequence low enough that the next quick
// synchronisation asks for the change again: never the old flags under a
// sequence that claims the change is known.
TEST_F(imap_results, a_flag_change_during_the_download_of_a_message_is_never_lost)
{
  enum class heard_t { before_body, after_body, elsewhere_before_download_result, elsewhere_after_download_result };
  struct case_t {
    char const* name;
    heard_t heard;
  };
  case_t const cases[] = {
    { "in the download's result, ahead of the body", heard_t::before_body },
    { "in the download's result, after the body", heard_t::after_body },
    { "on another connection, before the download's result", heard_t::elsewhere_before_download_result },
    { "on another connection, after the download's result", heard_t::elsewhere_after_download_result },
  };
  std::string const text = "From: a@example.com\nSubject: s\n\nBody.\n";
  // The record is marked as having flags even for an empty set, since "no flags" is a report of
  // its own and differs from flags that were not mentioned.
  auto flags = [](name_set_t set) {
    auto record = std::make_shared<message_flags_update_t>();
    record->flags = std::move(set);
    record->set_has_flags();
    return record;
  };
  auto body = [&] {
    byte_vector_t bytes(text.begin(), text.end());
    return std::make_shared<message_body_update_t>(copy_body_part(bytes));
  };
  name_set_t const changed = { "$Churn", "\\Seen" };
  // The mailboxes start at sequence 100 and the flag change is number 101. A recorded 100 makes
  // the next synchronisation ask for the change, while a recorded 101 claims that it is already
  // known.
  constexpr std::uint64_t before_change = 100, change = 101;
  // A mailbox of its own for each case.
  plist::dictionary_t entries;
  for(std::size_t i = 0; i != std::size(cases); ++i)
  {
    plist::dictionary_t each = entry();
    each["highest_modseq"] = before_change;
    entries["Work" + std::to_string(i)] = std::move(each);
  }
  auto account = listed(std::move(entries));
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The loop variable refers to the array element itself, so the pointer difference is its
    // index: the third case uses "Work2", matching the names made above.
    std::string const name = "Work" + std::to_string(&c - cases);
    account->mailbox_object(name)->uids_to_fetch = { 5 };

    auto download = std::make_shared<imap_result_t>();
    // By default the download knows nothing of the change and reports 100. The two cases in which
    // it carries the new flags raise this to 101.
    download->highest_modseq = before_change;
    if(c.heard == heard_t::before_body)
    {
      // The server's untagged FETCH came first; the flags fetched after the
      // body replaced that record where it stood.
      download->highest_modseq = change;
      download->add_message_update(5, flags(changed));
      download->add_message_update(5, body());
      download->add_message_update(5, std::make_shared<message_size_t>(40));
    }
    else
    {
      download->add_message_update(5, body());
      download->add_message_update(5, std::make_shared<message_size_t>(40));
      // When the change is heard on another connection, the download brings the old, empty flags.
      // Those are the ones that must not survive under sequence 101.
      download->add_message_update(5, flags(c.heard == heard_t::after_body ? changed : name_set_t()));
      if(c.heard == heard_t::after_body)
        download->highest_modseq = change;
    }
    auto other = std::make_shared<imap_result_t>();
    other->highest_modseq = change;
    other->add_message_update(5, flags(changed));

    bool const elsewhere = c.heard == heard_t::elsewhere_before_download_result || c.heard == heard_t::elsewhere_after_download_result;
    if(c.heard == heard_t::elsewhere_before_download_result)
      run(*account, action(action_kind::quick_synchronize_mailbox, name), other);
    // The download the account started itself, if it did, brings the result.
    auto const started = std::find_if(account->started.begin(), account->started.end(), [&](auto const& connection) {
      return connection->get_key() == name && connection->get_action()->kind == action_kind::fetch_bodies;
    });
    // A download the account began by itself already has a connection, so the result goes to that
    // one. Otherwise run() starts a download first.
    if(started != account->started.end())
      account->apply(*started, download);
    else
      run(*account, action(action_kind::fetch_bodies, name), download);
    if(c.heard == heard_t::elsewhere_after_download_result)
      run(*account, action(action_kind::quick_synchronize_mailbox, name), other);

    uid_values->set_primary_value(std::string(account_url) + "/" + name);
    ASSERT_TRUE(uid_values->contains(5));
    std::int32_t const id = uid_values->msg_id_for_uid(5);
    std::uint64_t recorded = 0;
    ASSERT_TRUE(plist::convert_to(entry_of(*account, name).at("highest_modseq"), recorded));
    if(database->get_header_string(id, "#flags") == "$Churn \\Seen")
      continue;
    // Stale flags: the change must still be ahead of the recorded sequence,
    // so that the next synchronisation fetches it (CHANGEDSINCE) and stores it.
    if(!elsewhere)
    {
      // The download itself carried the new flags in these cases, so a later synchronisation is no
      // excuse for storing the old ones.
      ADD_FAILURE() << "the downloaded message has the flags " << database->get_header_string(id, "#flags");
      continue;
    }
    // With the old flags stored, a recorded 100 is acceptable because 101 is still to be asked
    // for. A recorded 101 would hide the change for good.
    EXPECT_LT(recorded, change) << "the stale flags are taken for the server's";
    // Plays the synchronisation that the low sequence leads to and checks that it repairs the
    // flags and only then moves the sequence to 101.
    auto sync = std::make_shared<imap_result_t>();
    sync->highest_modseq = change;
    sync->add_message_update(5, flags(changed));
    run(*account, action(action_kind::quick_synchronize_mailbox, name), sync);
    EXPECT_EQ(database->get_header_string(id, "#flags"), "$Churn \\Seen");
    ASSERT_TRUE(plist::convert_to(entry_of(*account, name).at("highest_modseq"), recorded));
    EXPECT_EQ(recorded, change);
  }
}

// A result holds every body it brought; once the store has taken a body
// (its text waits in the store's pending write), the parsed message with the
// copies that decoding and indexing made goes at once, not with the whole
// result: otherwise the bodies of one result are held two or three times
// over until the last is stored.
TEST_F(imap_results, a_stored_body_is_not_kept_by_its_result)
{
  auto account = listed({ { "Work", entry() } });
  account->mailbox_object("Work")->uids_to_fetch = { 5, 6, 7 };
  std::string const line = "A line of the body that fills it up.\n";
  std::string text;
  // A line has 37 bytes, so the loop stops after 541 of them with 20017 bytes, enough for a copy
  // of the body to matter.
  while(text.size() < 20000)
    text += line;
  // The three messages differ in how their text is decoded: as it stands, from quoted-printable,
  // and from two parts of a multipart. Each way can leave different copies in the parsed message.
  std::string const messages[] = {
    "From: a@example.com\nSubject: plain\nMessage-ID: <p@example.com>\n\n" + text,
    "From: a@example.com\nSubject: qp\nMessage-ID: <q@example.com>\nContent-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n\n" + text,
    "From: a@example.com\nSubject: alternative\nMessage-ID: <a@example.com>\nContent-Type: multipart/alternative; "
    "boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n" + text + "--b\nContent-Type: text/html\n\n<p>" + text + "</p>\n--b--\n",
  };
  auto result = std::make_shared<imap_result_t>();
  // Weak pointers watch the parsed messages without keeping them alive. The local body pointer
  // ends with each turn of the loop, which leaves the result as the owner.
  std::vector<std::weak_ptr<body_part_t>> trees;
  std::uint32_t uid = 5;
  for(std::string const& message : messages)
  {
    byte_vector_t bytes(message.begin(), message.end());
    std::shared_ptr<body_part_t> const body = copy_body_part(bytes);
    trees.push_back(body);
    result->add_message_update(uid++, std::make_shared<message_body_update_t>(body));
  }
  run(*account, action(action_kind::fetch_bodies, "Work"), result);

  uid_values->set_primary_value(std::string(account_url) + "/Work");
  for(std::uint32_t each = 5; each != uid; ++each)
  {
    ASSERT_TRUE(uid_values->contains(each)) << "UID " << each << " was stored";
    std::shared_ptr<body_part_t> const stored = database->body_part_ptr_for_msg(uid_values->msg_id_for_uid(each), false);
    ASSERT_TRUE(stored) << "UID " << each;
    // The range from the header's beginning to the body's end is the whole message, so the stored
    // text must equal the input byte for byte. Releasing the parsed message must not cost any of
    // it.
    EXPECT_EQ(std::string(stored->header_begin, stored->body_end), messages[each - 5]) << "UID " << each;
    // The test still holds the result at this point, so an expired pointer means that the account
    // released the body and not that the result was destroyed.
    EXPECT_TRUE(trees[each - 5].expired()) << "UID " << each << ": the result still holds the fetched message";
  }
}

TEST_F(imap_results, a_failed_action_runs_again_a_bounded_number_of_times)
{
  auto account = listed({ { "Work", entry() } });
  // With a limit of 2, the first two timeouts each lead to another run. The third raises the count
  // to 3, which exceeds the limit, and the action is given up.
  account->settings["maxNumberOfRetries"] = 2;
  auto const sync = action(action_kind::synchronize_mailbox, "Work");
  auto const connection = account->start(sync);
  account->fail(connection, result_code::timeout);
  account->fail(connection, result_code::timeout);
  EXPECT_EQ(sync->retry_count, 2u);
  EXPECT_EQ(account->started.size(), 1u); // run again on the same connection
  EXPECT_FALSE(account->last_action_failed) << "not given up yet";
  account->fail(connection, result_code::timeout);
  EXPECT_TRUE(account->started.empty());
  EXPECT_TRUE(account->active_connections.empty());
  EXPECT_EQ(sync->retry_count, 3u) << "the attempt that gave up counts";
  // The failure mark appears only when the action is given up, since the account could still have
  // recovered before that.
  EXPECT_TRUE(account->last_action_failed);

  // A stopped job is not run again.
  auto const stopped = account->start(action(action_kind::synchronize_mailbox, "Work"));
  // This action is new and has used none of its retries, so it is the result code and not the
  // count that ends it at the first failure.
  account->fail(stopped, result_code::terminated);
  EXPECT_TRUE(account->started.empty());
}

} // namespace
} // namespace ks::test
