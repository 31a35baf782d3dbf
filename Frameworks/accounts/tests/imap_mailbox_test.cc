// Mailbox objects: schedules and their defaults, the polling timer on the
// wall clock, the quick-or-full choice, and the one-time removal of messages
// left unfetched.
#include "imap_account_test_support.h"

#include <query/keep_alive.h>
#include <query/query_manager.h>

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using imap_mailbox = imap_fixture_t;

TEST_F(imap_mailbox, schedules_and_their_defaults)
{
  auto account = make_listed_account({
    { "Inbox", entry() },
    { "All Mail", entry({ { "attributes", "\\HasNoChildren \\All" } }) },
    { "Lower", entry({ { "attributes", "\\all" } }) },
    { "Off", entry({ { "schedule", "0" } }) },
    { "Odd", entry({ { "schedule", "soon" } }) },
    { "Minus", entry({ { "schedule", "-5" } }) },
  });
  struct { char const* name; char const* schedule; double interval; } const cases[] = {
    { "Inbox", "connected", 180 }, { "INBOX", "connected", 180 }, { "All Mail", "connected", 180 },
    { "Lower", "600", 600 }, { "Off", "never", 0 }, { "Odd", "soon", 0 }, { "Minus", "-5", 0 },
    { "", "600", 600 }, { "Unknown", "600", 600 },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(account->get_mailbox_schedule(c.name), c.schedule) << c.name;
    EXPECT_EQ(account->get_synchronization_interval(c.name), c.interval) << c.name;
  }
  EXPECT_EQ(account->number_of_connected_mailboxes(), 3u); // Inbox, All Mail and the INBOX entry just made

  account->settings["synchronizationInterval"] = int32_t(0);
  EXPECT_EQ(account->get_mailbox_schedule("Lower"), "never");
  EXPECT_EQ(account->get_mailbox_schedule(""), "never");
  EXPECT_TRUE(account->persistent_identifier("Inbox"));
  EXPECT_FALSE(account->persistent_identifier("Lower"));
  account->set_mailbox_in_use("Lower", true);
  EXPECT_TRUE(account->persistent_identifier("Lower"));
}

TEST_F(imap_mailbox, changing_schedules)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Work", entry() } });
  EXPECT_FALSE(account->set_mailbox_schedule("Work", "600"));
  EXPECT_TRUE(account->set_mailbox_schedule("Work", "connected"));
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Work"), "schedule"), "connected");
  EXPECT_TRUE(account->changed);
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work"));
  EXPECT_TRUE(account->set_mailbox_schedule("Work", "600")); // the default: nothing stored
  EXPECT_EQ(account->find_mailbox_dict("Work")->count("schedule"), 0u);
  EXPECT_TRUE(account->set_mailbox_schedule("INBOX", "never"));
  EXPECT_TRUE(account->set_mailbox_schedule("INBOX", "reset"));
  EXPECT_EQ(account->find_mailbox_dict("INBOX")->count("schedule"), 0u);

  struct { char const* schedule; std::optional<int32_t> stored; } const account_cases[] = {
    { "never", 0 }, { "600", std::nullopt }, { "300", 300 }, { "reset", std::nullopt }, { "300", 300 }, { "600", std::nullopt },
  };
  for(auto const& c : account_cases)
  {
    int const before = manager->config_changes;
    EXPECT_FALSE(account->set_mailbox_schedule("", c.schedule));
    EXPECT_EQ(manager->config_changes, before + 1) << c.schedule;
    auto const it = account->settings.find("synchronizationInterval");
    if(c.stored)
      EXPECT_EQ(it->second, plist::any_t(*c.stored)) << c.schedule;
    else
      EXPECT_EQ(it, account->settings.end()) << c.schedule;
  }
}

TEST_F(imap_mailbox, quick_unless_the_last_full_synchronisation_is_ten_intervals_old)
{
  auto account = make_listed_account({ { "Work", entry() } });
  imap_mailbox_t& work = *account->mailbox_object("Work");
  std::int64_t const now = std::int64_t(vez::date_t::now().value());
  struct { std::int64_t age; char const* expected; } const cases[] = {
    { 95 * 60, "1003 Work" }, { 100 * 60, "1003 Work" }, { 101 * 60, "1002 Work" },
    { -3600, "1002 Work" }, // a time in the future counts as never
  };
  for(auto const& c : cases)
  {
    plist::insert_integer(*account->get_mailbox_dict("Work", false), "synchronization_time", std::uint32_t(now - c.age));
    (*account->get_mailbox_dict("Work", false))["mailbox_state"] = "failed"; // retried by the timer
    work.synchronize();
    EXPECT_THAT(account->queued(), ElementsAre(c.expected)) << c.age;
    EXPECT_EQ(account->find_mailbox_dict("Work")->count("mailbox_state"), 0u);
    account->finish("Work");
  }

  work.did_fast_synchronize();
  EXPECT_EQ(account->get_fast_synchronization_time("Work"), double(now));
  EXPECT_EQ(account->get_fast_synchronization_time("Nowhere"), 0);
}

TEST_F(imap_mailbox, the_timer_follows_the_schedule_on_the_wall_clock)
{
  auto account = make_listed_account({ { "Work", entry() }, { "Never", entry({ { "schedule", "never" } }) } });
  imap_mailbox_t& work = *account->mailbox_object("Work");
  imap_mailbox_t& never = *account->mailbox_object("Never");

  never.setup_timer(false);
  EXPECT_FALSE(never.has_timer());
  // A mailbox that is never polled still synchronises when a list asks it to.
  never.synchronize();
  EXPECT_THAT(account->queued(), ElementsAre("1003 Never"));
  account->finish("Never");

  work.setup_timer(false);
  ASSERT_TRUE(work.has_timer());
  clock->advance(599);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(account->queued().empty());
  clock->advance(1);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work")); // never fully synchronised yet
  EXPECT_FALSE(work.has_timer());
  account->finish("Work");

  // The long wait of a throttled account is not shortened by a regular arming.
  work.setup_timer(true);
  work.setup_timer(false);
  clock->advance(600);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(account->queued().empty());
  // Asleep past the due time, or the clock set forward: due at the next turn.
  clock->advance(7200);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work"));
  account->finish("Work");

  // Clearing the connections drops every mailbox timer.
  work.setup_timer(false);
  account->clear_connections();
  EXPECT_FALSE(work.has_timer());
  clock->advance(3600);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(account->queued().empty());

  account->delete_uid_in_mailbox("Work", 7);
  account->delete_uid_in_mailbox("Nowhere", 8);
  EXPECT_EQ(account->uids_to_expunge("Work"), (std::set<std::uint32_t>{ 7 }));
}

class imap_fetched_cleanup : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    vez::defaults::remove("KsFetchedCleanupDone");
    // Unfetched at its place; unfetched but moved away, still on the server
    // here; fetched; unfetched in another mailbox; unfetched, not yet uploaded.
    at_place = stored_message({ { "#source", "imap://ann@mail.example/Work" }, { "#uid", "11" }, { "#fetched", "no" } });
    moved_away = stored_message({ { "#source", "imap://ann@mail.example/Home" }, { "#uid", "5" },
      { "#old-source", "imap://ann@mail.example/Work" }, { "#old-uid", "12" }, { "#fetched", "no" } });
    fetched = stored_message({ { "#source", "imap://ann@mail.example/Work" }, { "#uid", "13" } });
    elsewhere = stored_message({ { "#source", "imap://ann@mail.example/Other" }, { "#uid", "14" }, { "#fetched", "no" } });
    not_uploaded = stored_message({ { "#source", "imap://ann@mail.example/Work" }, { "#uid", "*" }, { "#fetched", "no" } });
  }
  id_set_t stored() const { return database->msgs->current_set(); }
  int32_t at_place = 0, moved_away = 0, fetched = 0, elsewhere = 0, not_uploaded = 0;
  // Both maps equal maps built again from the store.
  void expect_maps_match_store()
  {
    EXPECT_TRUE(uid_values->current_values().verify_values(std::string(), false));
    EXPECT_TRUE(uid_values->old_values().verify_values(std::string(), false));
  }
};

TEST_F(imap_fetched_cleanup, runs_once_per_support_folder_and_says_what_it_removed)
{
  stderr_capture_t capture;
  auto account = make_listed_account({ { "Work", entry() } });
  std::string const said = capture.text();
  EXPECT_THAT(said, HasSubstr("Warning: Found 2 message with #fetched=no. Deleting them now.\n"));
  for(int32_t const id : { at_place, moved_away })
    EXPECT_THAT(said, HasSubstr("Removing unfetched message " + std::to_string(id) + " of imap://ann@mail.example/Work"));
  EXPECT_EQ(stored(), (id_set_t{ fetched, elsewhere, not_uploaded }));
  expect_maps_match_store();
  EXPECT_TRUE(vez::defaults::get_bool("KsFetchedCleanupDone"));

  // Every mailbox set up in the same run is cleaned too.
  account->add_mailbox_object("Other");
  EXPECT_EQ(stored(), (id_set_t{ fetched, not_uploaded }));
  expect_maps_match_store();

  // A new run with the mark set removes nothing, not even new leftovers.
  imap_mailbox_t::forget_fetched_cleanup_for_testing();
  int32_t const later = stored_message({ { "#source", "imap://ann@mail.example/Work" }, { "#uid", "16" }, { "#fetched", "no" } });
  stderr_capture_t again;
  account->mailboxes.clear();
  account->add_mailbox_object("Work");
  EXPECT_EQ(stored(), (id_set_t{ fetched, not_uploaded, later }));
  EXPECT_THAT(again.text(), testing::Not(HasSubstr("#fetched")));
}

TEST_F(imap_fetched_cleanup, the_mark_is_on_disk_before_the_store_finishes_removing)
{
  // The store removes the messages' values over later turns; a crash in
  // between must find the mark already written, in a fresh process too.
  stderr_capture_t capture;
  auto account = make_listed_account({ { "Work", entry() } });
  ASSERT_TRUE(vez::defaults::flush());
  EXPECT_EQ(plist::load(vez::defaults::preferences_path()).at("KsFetchedCleanupDone"), plist::any_t(int32_t(1)));
  vez::defaults::reset(); // as a new process: only the file is left
  EXPECT_TRUE(vez::defaults::get_bool("KsFetchedCleanupDone"));
}

} // namespace
} // namespace ks::test
