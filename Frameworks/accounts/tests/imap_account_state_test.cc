// The IMAP account's state and online state: construction from the settings
// and the state file, mailbox entries and descriptions, settings changes,
// going offline and online, reachability and the retry timer.
#include "imap_account_test_support.h"

#include <query/keep_alive.h>
#include <query/query_manager.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using imap_account_state = imap_fixture_t;

TEST_F(imap_account_state, construction_migrates_the_state_and_takes_the_one_time_requests)
{
  plist::dictionary_t mailboxes;
  mailboxes["Lists"] = entry({ { "mailbox_state", "noselect" } });
  mailboxes["Parent"] = entry({ { "mailbox_state", "virtual" }, { "mailbox_flags", "old" } });
  mailboxes["Work"] = entry({ { "mailbox_state", "failed" } });
  write_state({ { "mailboxes", mailboxes } });
  vez::defaults::set("KsInitialOfflineStateEnabled", true);

  stderr_capture_t capture;
  auto account = make_account({ { "subscribeMailboxes", plist::array_t{ "A", "B" } },
    { "unsubscribeMailboxes", plist::array_t{ "B", "C", int32_t(7) } } });
  std::string const said = capture.text();

  EXPECT_THAT(said, HasSubstr("Found 'noselect' for 'Lists'\n"));
  EXPECT_THAT(said, HasSubstr("Found 'virtual' for 'Parent'\n"));
  EXPECT_THAT(said, testing::Not(HasSubstr("'Work'")));
  plist::dictionary_t const* lists = account->find_mailbox_dict("Lists");
  ASSERT_NE(lists, nullptr);
  EXPECT_EQ(string_entry(*lists, "mailbox_flags"), "noselect");
  EXPECT_EQ(lists->count("mailbox_state"), 0u);
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Parent"), "mailbox_flags"), "virtual");
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Work"), "mailbox_state"), "failed");

  // Saved online, started offline.
  EXPECT_FALSE(account->is_online());
  EXPECT_EQ(account->get_state(""), "offline");

  // B was asked both ways: the requests cancel. Not strings are skipped.
  EXPECT_EQ(account->mailboxes_to_subscribe, (std::set<std::string>{ "A" }));
  EXPECT_EQ(account->mailboxes_to_unsubscribe, (std::set<std::string>{ "C" }));
  EXPECT_EQ(account->settings.count("subscribeMailboxes"), 0u);
  EXPECT_EQ(account->settings.count("unsubscribeMailboxes"), 0u);
  EXPECT_THAT(account->priority_keys, ElementsAre("", "INBOX", "Inbox"));
  // No retry without the retry flag.
  EXPECT_EQ(account->retry_timer, nullptr);
}

TEST_F(imap_account_state, descriptions_and_queries)
{
  auto account = make_account({ { "name", "Ann at work" } });
  plist::dictionary_t const mailbox = account->dict_for_mailbox_name("Work/Projects/2024", { "recurse" }, false);
  EXPECT_EQ(string_entry(mailbox, "name"), "2024");
  EXPECT_EQ(string_entry(mailbox, "uuid"), "imap://ann@mail.example/Work/Projects/2024");
  EXPECT_EQ(string_entry(mailbox, "parent_uuid"), "imap://ann@mail.example/Work/Projects");
  EXPECT_EQ(string_entry(mailbox, "query"),
    "$Msgs.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] 'ann@mail.example')"
    ".filter(#source.path =[c] 'Work/Projects/2024')");
  EXPECT_EQ(mailbox.at("recurse"), plist::any_t(true));
  EXPECT_EQ(mailbox.count("mailbox_type"), 0u);

  plist::dictionary_t const own = account->dict_for_mailbox_name("", {}, true);
  EXPECT_EQ(string_entry(own, "name"), "Ann at work");
  EXPECT_EQ(string_entry(own, "uuid"), account_url);
  EXPECT_EQ(string_entry(own, "parent_uuid"), "SOURCES");
  EXPECT_EQ(string_entry(own, "mailbox_type"), "account");
  EXPECT_EQ(string_entry(own, "query"),
    "$Msgs.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] 'ann@mail.example')");

  // Quotes in names cannot end the literal.
  EXPECT_EQ(query_string_for_source_mailbox("o'neil@mail.example", "Ann's"),
    "$Msgs.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] 'o''neil@mail.example')"
    ".filter(#source.path =[c] 'Ann''s')");
  // The query runs: it selects exactly the mailbox's messages.
  message(1, { { "#source", "imap://ann@mail.example/Ann's" }, { "#uid", "1" } });
  message(2, { { "#source", "imap://ann@mail.example/Anns" }, { "#uid", "2" } });
  query::keep_alive_t const query(
    database->query_manager.query_for_query_string(query_string_for_source_mailbox("ann@mail.example", "Ann's")));
  EXPECT_EQ(query.query()->current_set(), (id_set_t{ 1 }));

  // With the private namespace hidden, its children hang below the account.
  account->set_private_namespace("INBOX");
  EXPECT_EQ(string_entry(account->dict_for_mailbox_name("INBOX/Sub", {}, false), "parent_uuid"), account_url);
}

TEST_F(imap_account_state, names_are_normalised_into_the_private_namespace)
{
  auto account = make_listed_account({ { "INBOX/Drafts", entry() }, { "Lists", entry({ { "mailbox_flags", "virtual" } }) } },
    { { "privateNamespace", "INBOX" } });
  struct { char const* name; char const* normal; } const cases[] = {
    { "Drafts", "INBOX/Drafts" }, { "inbox", "inbox" }, { "INBOX", "INBOX" }, { "INBOX/Drafts", "INBOX/Drafts" },
    { "Lists/Work", "Lists/Work" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(account->normalize_mailbox_name(c.name), c.normal) << c.name;

  EXPECT_TRUE(account->exists_mailbox_name("Drafts", false));
  EXPECT_FALSE(account->exists_mailbox_name("Drafts", true)); // the state is asked as given
  EXPECT_TRUE(account->exists_mailbox_name("INBOX/Drafts", true));
  EXPECT_FALSE(account->exists_mailbox_name("Lists", false)); // only a local parent

  account->settings["showPrivateNamespace"] = true;
  EXPECT_EQ(account->normalize_mailbox_name("Drafts"), "Drafts");
}

TEST_F(imap_account_state, mailbox_flags_and_entry_questions)
{
  auto account = make_listed_account({ { "Work", entry({ { "create", true }, { "new_mailbox_name", "Play" } }) } });
  imap_mailbox_t& work = *account->mailbox_object("Work");
  imap_mailbox_t& orphan = account->add_mailbox_object("Orphan");
  EXPECT_EQ(orphan.get_mailbox_flags(), "virtual"); // an object without entry
  EXPECT_EQ(work.get_mailbox_flags(), "");
  EXPECT_TRUE(account->is_created("Work"));
  EXPECT_TRUE(account->is_renamed("Work"));
  EXPECT_FALSE(account->is_deleted("Work"));
  EXPECT_FALSE(account->is_new_mailbox("Work"));
  EXPECT_EQ(account->get_mailbox_flags("Nowhere"), "");

  work.set_mailbox_flags("");
  EXPECT_TRUE(manager->updates.empty()); // unchanged: no report
  work.set_mailbox_flags("noselect");
  ASSERT_EQ(manager->updates.size(), 1u);
  EXPECT_EQ(string_entry(manager->updates[0], "uuid"), "imap://ann@mail.example/Work");
  work.set_mailbox_flags("");
  EXPECT_EQ(account->find_mailbox_dict("Work")->count("mailbox_flags"), 0u);

  {
    stderr_capture_t capture;
    EXPECT_FALSE(account->is_deleted("Nowhere"));
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Unexpectedly did not find mailbox when checking deletion state (Nowhere)"));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(account->is_created("Nowhere"),
    HasSubstr("Fatal: Unexpectedly did not find mailbox when checking creation state (Nowhere)"));
}

TEST_F(imap_account_state, a_state_file_replaces_the_whole_state)
{
  auto account = make_listed_account({ { "Rubbish", entry({ { "attributes", "\\HasNoChildren \\Trash" } }) } });
  account->scan_attributes_for_mailbox_types();
  ASSERT_EQ(account->standard_mailboxes["trash"], "Rubbish");

  std::string const path = support + "Adopted.plist";
  ASSERT_TRUE(plist::save(path, plist::any_t(plist::dictionary_t{ { "is_gimap", true },
    { "mailboxes", plist::dictionary_t{ { "Found", entry() } } } }), plist::plist_format_xml));
  account->set_state(path);
  EXPECT_TRUE(account->is_gimap());
  EXPECT_NE(account->mailbox_object("Found"), nullptr);
  EXPECT_TRUE(account->changed);

  ASSERT_TRUE(plist::save(path, plist::any_t(plist::dictionary_t{ { "quotas", plist::dictionary_t() } }), plist::plist_format_xml));
  account->set_state(path);
  EXPECT_EQ(account->find_mailbox_dict("Found"), nullptr);
  EXPECT_EQ(account->standard_mailboxes["trash"], "Rubbish"); // only ever added to
  account->set_state(support + "missing.plist");
  // Nothing left but the empty mailbox list the tree starts from.
  EXPECT_EQ(account->state, (plist::dictionary_t{ { "mailboxes", plist::dictionary_t() } }));
}

TEST_F(imap_account_state, settings_changes)
{
  // A store of an old revision: a missing "ignoreServerSubscriptions" meant false.
  database->main_plist["revision"] = plist::any_t(std::string("2554"));
  auto account = make_account({ { "clientUnsubscribedMailboxNames", plist::array_t{ "A", "B" } },
    { "showPrivateNamespace", true }, { "smtp", "smtp://ann@mail.example" }, { "ignoreServerSubscriptions", true } });
  plist::dictionary_t next = account->settings;
  next["clientUnsubscribedMailboxNames"] = plist::array_t{ "B", "A" };
  account->update_settings(next);
  EXPECT_EQ(manager->config_changes, 0); // the order alone changes nothing
  EXPECT_EQ(account->retry_timer, nullptr);

  next.erase("showPrivateNamespace");
  next.erase("smtp");
  next["derivedAccountHostname"] = true;
  next["derivedSMTPUsername"] = "yes"; // not a boolean: not taken
  account->update_settings(next);
  EXPECT_EQ(account->settings.count("showPrivateNamespace"), 0u); // removed, not stored false
  EXPECT_EQ(account->settings.count("smtp"), 0u);
  EXPECT_EQ(manager->config_changes, 2);
  ASSERT_FALSE(manager->updates.empty());
  EXPECT_EQ(manager->updates.back().count("changedNamespaceSettings"), 1u);
  EXPECT_EQ(account->settings.at("derivedAccountHostname"), plist::any_t(true));
  EXPECT_EQ(account->settings.count("derivedSMTPUsername"), 0u);

  // Absent from new settings means true: unchanged.
  next.erase("ignoreServerSubscriptions");
  account->update_settings(next);
  EXPECT_EQ(manager->config_changes, 2);
  account->settings.erase("ignoreServerSubscriptions"); // the old store's default: false
  account->update_settings(next);
  EXPECT_EQ(account->settings.at("ignoreServerSubscriptions"), plist::any_t(true));
  EXPECT_EQ(manager->config_changes, 3);
  EXPECT_NE(account->retry_timer, nullptr);
  account->retry_timer.reset();
  next["ignoreServerSubscriptions"] = false;
  account->update_settings(next);
  EXPECT_EQ(account->settings.at("ignoreServerSubscriptions"), plist::any_t(false));
  EXPECT_NE(account->retry_timer, nullptr);

  // Requests in the new settings arm the retry timer at once.
  account->retry_timer.reset();
  next["subscribeMailboxes"] = plist::array_t{ "News" };
  account->update_settings(next);
  EXPECT_EQ(account->mailboxes_to_subscribe, (std::set<std::string>{ "News" }));
  EXPECT_NE(account->retry_timer, nullptr);
  account->change_subscriptions({}, plist::array_t{ "News" }, true);
  EXPECT_TRUE(account->mailboxes_to_subscribe.empty());
  EXPECT_TRUE(account->mailboxes_to_unsubscribe.empty());

  account->set_alternative_smtp("smtp://other@mail.example");
  EXPECT_EQ(account->get_alternative_smtp(), no_header_value); // switched off by default
  vez::defaults::set("KsSMTPAlternativeEnabled", true);
  EXPECT_EQ(account->get_alternative_smtp(), "smtp://other@mail.example");
}

TEST_F(imap_account_state, going_offline_and_online)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Work", entry() } });

  account->set_state("", "failed");
  EXPECT_FALSE(account->is_online());
  EXPECT_EQ(string_entry(account->state, "account_state"), "failed");
  EXPECT_TRUE(account->changed);
  EXPECT_EQ(account->get_state("Work"), "offline");

  // A mailbox that was online all along brings its account online.
  account->set_state("", "offline");
  account->set_state("Work", "online");
  EXPECT_TRUE(account->is_online());
  EXPECT_THAT(account->queued(), ElementsAre("1000 ")); // the account synchronises

  account->finish("");
  account->set_state("Work", "offline");
  EXPECT_TRUE(account->is_offline("Work"));
  EXPECT_EQ(account->get_state("Work"), "offline");
  account->synchronize_mailbox("Work", false, false);
  EXPECT_TRUE(account->queued().empty()); // not even on request

  account->set_state("Work", "online");
  EXPECT_FALSE(account->is_offline("Work"));
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work"));

  stderr_capture_t capture;
  account->set_state("Nowhere", "offline");
  EXPECT_THAT(capture.text(), HasSubstr("Mailbox Nowhere not found when trying to set state: offline"));
  EXPECT_EQ(account->find_mailbox_dict("Nowhere"), nullptr);
}

TEST_F(imap_account_state, retry_delays_grow_to_an_hour_and_a_reachability_change_resets_them)
{
  auto account = make_account();
  std::vector<double> delays;
  for(int i = 0; i < 11; ++i)
  {
    delays.push_back(account->retry_delay);
    account->setup_retry_timer(false);
  }
  EXPECT_THAT(delays, ElementsAre(10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600));
  EXPECT_EQ(account->get_state(""), "unavailable");

  account->did_change_state(connection::unreachable);
  EXPECT_EQ(account->retry_delay, 10);
  EXPECT_EQ(account->retry_timer, nullptr); // cleared with the connections
}

TEST_F(imap_account_state, the_retry_timer_follows_the_wall_clock)
{
  auto account = make_account();
  account->setup_retry_timer(false); // in 10 seconds
  account->setup_retry_timer(false); // replaced: in 20 seconds
  clock->advance(15);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(account->queued().empty());

  // The machine slept through the due time: on waking the clock is far
  // ahead and the retry runs at the next turn.
  clock->advance(3600);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
  EXPECT_EQ(account->retry_timer, nullptr);

  // The immediate timer fires at the next turn.
  account->finish("");
  account->setup_retry_timer(true);
  EXPECT_EQ(account->retry_delay, 80); // doubled for the immediate timer too
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
}

// New synchronisation times alone are saved once the saved state is ten
// minutes old; a clock set back since the last save (to before it) must not
// keep them off the disk until the clock catches up.
TEST_F(imap_account_state, new_synchronisation_times_are_saved_after_ten_minutes_or_a_clock_set_back)
{
  struct case_t {
    double since_save;
    bool saves;
  } const cases[] = {
    { 599, false },
    { 600, true },
    { -1, true },
    { -365 * 86400.0, true },
  };
  for(case_t const& c : cases) {
    auto account = make_account();
    account->state_saved_at = std::int64_t(clock->seconds());
    account->changed = false;
    clock->advance(c.since_save);
    account->mark_timestamps_changed_for_testing();
    EXPECT_EQ(account->changed, c.saves) << c.since_save;
    clock->set(start_time);
  }
}

TEST_F(imap_account_state, a_clock_set_back_does_not_hold_the_retry)
{
  // The clock ran years ahead when the server was given up and is then
  // corrected: the retry still comes after its 10 seconds.
  auto account = make_account();
  account->setup_retry_timer(false);
  clock->set(clock->seconds() - 12 * 365 * 86400.0);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(account->queued().empty());
  clock->advance(10);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
}

} // namespace
} // namespace ks::test
