#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <controller/address_list.h>

#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <accounts/sent_archive.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <platform/alert.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>

#include <atomic>
#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace ks::test {
namespace {

std::vector<plist::any_t> identities_on_disk(std::string const& support)
{
  plist::dictionary_t const file = plist::load(support + "Identities.plist");
  plist::array_t const* const array = plist::get_array(file, "identities");
  return array ? *array : plist::array_t();
}

class started_controller_t : public controller_test_t {
protected:
  int32_t add_message(std::string const& subject, std::string const& flags = std::string())
  {
    std::string const text = "From: anna@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", "imap://anna%40example.com@mail.example.com/INBOX");
    database_t& store = *controller->database;
    int32_t const id = store.add_message(message, database::add_none);
    if(!flags.empty())
    {
      database::coalesce_t const scope(store, "test");
      store.set_column_value(id, "#flags", flags);
    }
    return id;
  }
  // Starts the controller and adds one message; the bytes it left unsaved.
  std::uint64_t start_with_one_unsaved_message(int32_t& first)
  {
    start();
    first = add_message("m1");
    std::uint64_t const bytes = controller->database->unsaved_message_bytes;
    EXPECT_GT(bytes, 0u);
    return bytes;
  }
  // The message file of a stored message is on the disk.
  bool on_disk(int32_t id) { return path::exists(controller->database->get_full_filepath_for_msg(id, false)); }
  bool in(char const* query, int32_t id)
  {
    return controller->database->query_manager.query_for_query_string(query)->contains(id);
  }
};

TEST_F(started_controller_t, first_start_makes_the_messages_folder_and_its_link)
{
  start();
  EXPECT_TRUE(path::is_directory(support + "Messages.noindex"));
  char target[64] = { };
  ASSERT_GT(::readlink((support + "Messages").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "Messages.noindex");

  // A later start leaves both, and what is in them, alone.
  ASSERT_TRUE(path::set_content(support + "Messages.noindex/kept", std::string("x")));
  stop();
  start();
  EXPECT_EQ(path::content(support + "Messages/kept"), "x");
}

TEST_F(started_controller_t, deleted_messages_leave_non_expunge_by_the_delete_behaviour)
{
  struct case_t {
    plist::dictionary_t defaults;
    bool keeps_deleted;
  };
  case_t const cases[] = {
    { { { "KsDeleteBehavior", "moveToDeletedMessages" } }, false },
    { { { "KsDeleteBehavior", "markAsDeleted" } }, true },
    { { { "KsDeleteBehavior", "moveToDeletedMessages" }, { "KsShowDeletedMessages", true } }, true },
    { { }, false },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(plist::to_s(c.defaults));
    vez::defaults::reset();
    vez::defaults::register_defaults(c.defaults);
    start();
    int32_t const deleted = add_message("deleted" + std::to_string(&c - cases), "\\Deleted \\Seen");
    int32_t const kept = add_message("kept" + std::to_string(&c - cases), "\\Seen");
    EXPECT_EQ(in("$NonExpunge", deleted), c.keeps_deleted);
    EXPECT_TRUE(in("$NonExpunge", kept));
    EXPECT_EQ(in("$AllMessages", deleted), c.keeps_deleted);
    EXPECT_TRUE(in("$AllBodyParts", kept));
    stop();
  }
}

TEST_F(started_controller_t, all_messages_takes_the_extra_filter_when_it_is_not_empty)
{
  for(char const* filter : { "", "subject = 'wanted'" })
  {
    SCOPED_TRACE(filter);
    vez::defaults::reset();
    vez::defaults::register_defaults({ { "KsAllMessagesFilter", filter } });
    start();
    int32_t const wanted = add_message(std::string("wanted"));
    int32_t const other = add_message(std::string("other") + (*filter ? "1" : "2"));
    EXPECT_TRUE(in("$AllMessages", wanted));
    EXPECT_EQ(in("$AllMessages", other), *filter == 0);
    stop();
    // Another store for the next case.
    remove_tree(support + "Database.noindex");
  }
}

// Without any IMAP account (a missing, unreadable or empty account file)
// the start must not drop a single identity.
TEST_F(started_controller_t, identities_survive_a_start_without_accounts)
{
  plist::array_t const identities = { identity(account_a, "anna@example.com"), identity("imap://bob@example.org", "bob@example.org") };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
  start();
  EXPECT_EQ(controller->get_identities_manager()->identities()->size(), 2u);
  add_message("anything");
  controller->save_now();
  stop();
  EXPECT_EQ(identities_on_disk(support), identities);
}

// The search files that a save leaves for a later one while another is
// written are written by a save_now (the quit, a tool's end), which would
// otherwise report them as changes still unsaved.
TEST_F(started_controller_t, a_save_now_writes_the_search_files_a_save_leaves_for_later)
{
  struct restore_t {
    ~restore_t()
    {
      header_files::detail::hold_values_rebuilds(false);
      header_files::detail::set_values_rewrite_floor(0);
    }
  } const restore;
  header_files::detail::set_values_rewrite_floor(8);
  start();
  for(int i = 0; i != 64; ++i)
    add_message("early" + std::to_string(i));
  controller->save_now();
  std::string const path = support + "Database.noindex/Headers/from#lc.values";
  std::string const covering_64 = read_file(path);

  header_files::detail::hold_values_rebuilds(true);
  for(int i = 0; i != 16; ++i)
    add_message("late" + std::to_string(i));
  std::string errors;
  {
    stderr_capture_t capture;
    controller->save_now();
    errors = capture.text();
  }
  EXPECT_THAT(errors, testing::Not(testing::HasSubstr("Changes are still unsaved")));
  EXPECT_FALSE(controller->save_pending());
  EXPECT_NE(read_file(path), covering_64) << "left for a later save";
}

TEST_F(started_controller_t, changes_of_several_managers_make_one_save_after_five_seconds)
{
  fixed_clock_t clock(1'700'000'000);
  start();
  controller->get_identities_manager()->add_identity(identity(account_a, "anna@example.com"));
  int32_t const id = add_message("saved");
  EXPECT_TRUE(controller->save_pending());
  EXPECT_TRUE(controller->changed_objects.count(controller->get_identities_manager()));
  EXPECT_TRUE(controller->changed_objects.count(controller->database.get()));

  clock.advance(4.9);
  pump();
  atomic_saving::wait_for_pending_saves();
  EXPECT_TRUE(controller->save_pending());
  EXPECT_FALSE(path::exists(support + "Identities.plist"));

  clock.advance(0.2);
  pump();
  atomic_saving::wait_for_pending_saves();
  EXPECT_FALSE(controller->save_pending());
  EXPECT_TRUE(controller->changed_objects.empty());
  EXPECT_EQ(identities_on_disk(support).size(), 1u);

  // Nothing was written at exit that the timed save had not written: a
  // restart finds both changes.
  controller.reset(); // no cleanup, as after a crash once the save was done
  start();
  EXPECT_EQ(controller->get_identities_manager()->identities()->size(), 1u);
  EXPECT_TRUE(controller->database->msgs->contains(id));
}

// A download that piles up unsaved message texts is saved at the next turn
// of the main loop once they reach the store's limit, not five seconds on;
// afterwards the usual delay applies again.
TEST_F(started_controller_t, many_unsaved_message_bytes_are_saved_at_once)
{
  fixed_clock_t clock(1'700'000'000);
  int32_t first = 0;
  std::uint64_t const one = start_with_one_unsaved_message(first);
  database_t& store = *controller->database;
  store.unsaved_bytes_limit = one * 5 / 2;

  int32_t const second = add_message("m2");
  EXPECT_EQ(store.unsaved_message_bytes, 2 * one);
  pump();
  atomic_saving::wait_for_pending_saves();
  EXPECT_FALSE(on_disk(second));
  EXPECT_TRUE(controller->save_pending());

  int32_t const third = add_message("m3");
  pump();
  atomic_saving::wait_for_pending_saves();
  for(int32_t const id : { first, second, third })
    EXPECT_TRUE(on_disk(id)) << id;
  EXPECT_EQ(store.unsaved_message_bytes, 0u);
  EXPECT_FALSE(controller->save_pending());

  int32_t const fourth = add_message("m4");
  pump();
  atomic_saving::wait_for_pending_saves();
  EXPECT_FALSE(on_disk(fourth));
  EXPECT_TRUE(controller->save_pending());
}

// Below the limit, a download's texts are saved at the next turn of the
// main loop once past the idle limit while no save is queued or committing;
// while one is, they wait for it or for the usual delay.
TEST_F(started_controller_t, unsaved_message_bytes_are_saved_early_while_no_save_runs)
{
  fixed_clock_t clock(1'700'000'000);
  int32_t first = 0;
  std::uint64_t const one = start_with_one_unsaved_message(first);
  database_t& store = *controller->database;
  ASSERT_GT(store.unsaved_bytes_limit, 100 * one);
  store.unsaved_bytes_idle_limit = one * 3 / 2;

  int32_t const second = add_message("m2");
  pump();
  atomic_saving::wait_for_pending_saves();
  EXPECT_TRUE(on_disk(first));
  EXPECT_TRUE(on_disk(second));
  EXPECT_FALSE(controller->save_pending());

  // Another save held on the save queue.
  std::atomic<bool> release{ false };
  atomic_saving::serial_queue().async([&release] {
    for(int i = 0; i != 10000 && !release.load(); ++i)
      ::usleep(1000);
  });
  auto held = std::make_shared<atomic_saving::atomic_saving_t>(support);
  held->add_file("held.txt", std::string("held"));
  atomic_saving::run_in_background(held);
  int32_t const third = add_message("m3");
  int32_t const fourth = add_message("m4");
  pump();
  EXPECT_TRUE(controller->save_pending());
  release = true;
  atomic_saving::wait_for_pending_saves();
  EXPECT_FALSE(on_disk(third));
  EXPECT_FALSE(on_disk(fourth));

  int32_t const fifth = add_message("m5");
  pump();
  atomic_saving::wait_for_pending_saves();
  for(int32_t const id : { third, fourth, fifth })
    EXPECT_TRUE(on_disk(id)) << id;
  EXPECT_EQ(path::content(support + "held.txt"), "held");
  EXPECT_FALSE(controller->save_pending());
}

// A manager that reports again while it saves, as one whose data changes
// from the save's own work would.
struct reporting_again_t : changes_t {
  reporting_again_t() : changes_t("again") { }
  void save(atomic_saving::atomic_saving_t& saving) override
  {
    saving.add_file("again.txt", std::string("saved ") + std::to_string(++saves));
    if(saves == 1)
      report_change();
  }
  void change() { report_change(); }
  int saves = 0;
};

TEST_F(started_controller_t, a_change_reported_during_a_save_schedules_the_next)
{
  fixed_clock_t clock(1'700'000'000);
  start();
  reporting_again_t again;
  again.set_changes_callback_info(controller->changes_callback_info());
  again.change();
  clock.advance(5);
  pump();
  EXPECT_EQ(again.saves, 1);
  EXPECT_TRUE(controller->save_pending());
  clock.advance(5);
  pump();
  EXPECT_EQ(again.saves, 2);
  EXPECT_FALSE(controller->save_pending());
  controller->save_now();
  EXPECT_EQ(path::content(support + "again.txt"), "saved 2");
  again.set_changes_callback_info({ });
}

TEST_F(started_controller_t, save_now_writes_at_once_and_saving_can_be_switched_off)
{
  start();
  controller->get_identities_manager()->add_identity(identity(account_a, "anna@example.com"));
  controller->save_now();
  EXPECT_FALSE(controller->save_pending());
  EXPECT_EQ(identities_on_disk(support).size(), 1u);

  // Switched off, the files stay collected and nothing reaches the disk.
  vez::defaults::register_defaults({ { "KsSavingToDiskDisabled", true } });
  controller->get_identities_manager()->add_identity(identity(account_a, "second@example.com"));
  controller->save_now();
  EXPECT_EQ(identities_on_disk(support).size(), 1u);
  EXPECT_FALSE(controller->atomic_saving->empty());
}

TEST_F(started_controller_t, a_column_that_cannot_append_at_the_quit_is_asked_about_until_it_is_saved)
{
  // The quit's save cannot append the column (a full disk: its strings
  // file would pass the limit) until the question at which the user made
  // room; each "Retry" before asks again. "Quit" ends the process at once,
  // which the headless core's test covers.
  for(int const room_at_question : { 1, 2 })
  {
    SCOPED_TRACE(room_at_question);
    start();
    int32_t const id = add_message("noted" + std::to_string(room_at_question));
    controller->save_now();
    std::string const value(8000, 'n');
    {
      database::coalesce_t const scope(*controller->database, "note");
      controller->database->set_column_value(id, "x-note", value);
    }

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto const handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit const full = { 4000, saved.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    std::vector<std::string> questions;
    vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
      questions.push_back(request.message);
      if(int(questions.size()) == room_at_question)
        ::setrlimit(RLIMIT_FSIZE, &saved);
      return vez::alert::first_button;
    });
    std::string errors;
    {
      stderr_capture_t capture;
      stop();
      errors = capture.text();
    }
    vez::alert::set_service(previous);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);

    ASSERT_EQ(questions.size(), size_t(room_at_question));
    for(std::string const& question : questions)
      EXPECT_THAT(question, testing::HasSubstr("Failed writing file (" + support + "Database.noindex/Headers/x-note.cache)"));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("Changes are still unsaved")));
    start();
    EXPECT_EQ(controller->database->get_header_string(id, "x-note"), value);
    stop();
  }
}

TEST_F(started_controller_t, blocked_messages_follow_the_blocking_preferences)
{
  struct case_t {
    plist::dictionary_t defaults;
    bool plain, deleted, deleted_not_junk;
  };
  case_t const cases[] = {
    // The shell's defaults, with a mailbox that exists from the start.
    { { { "KsBlockingEnabled", true }, { "KsBlockMailbox", "NonExpunge" }, { "KsBlockNotJunkMessages", true } }, true, true, true },
    { { { "KsBlockingEnabled", false }, { "KsBlockNotJunkMessages", true } }, false, true, true },
    { { { "KsBlockingEnabled", false } }, false, true, false },
    // A mailbox not defined yet, with a quote in its name, blocks nothing more.
    { { { "KsBlockingEnabled", true }, { "KsBlockMailbox", "Anna's" }, { "KsBlockNotJunkMessages", true } }, false, true, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(plist::to_s(c.defaults));
    vez::defaults::reset();
    vez::defaults::register_defaults(c.defaults);
    start();
    std::string const n = std::to_string(&c - cases);
    int32_t const plain = add_message("plain" + n, "\\Seen");
    int32_t const junk = add_message("junk" + n, "$Junk");
    int32_t const deleted = add_message("deleted" + n, "\\Deleted");
    int32_t const deleted_not_junk = add_message("notjunk" + n, "\\Deleted $NotJunk");
    EXPECT_EQ(in("$Block", plain), c.plain);
    EXPECT_TRUE(in("$Block", junk));
    EXPECT_EQ(in("$Block", deleted), c.deleted);
    EXPECT_EQ(in("$Block", deleted_not_junk), c.deleted_not_junk);
    stop();
  }
}

// The server accepted a message, and the process died before its archival
// was saved: the next start archives it instead of sending it again.
TEST_F(started_controller_t, an_archival_cut_short_is_completed_at_start)
{
  std::string const relay = "smtp://anna%40example.com@smtp.example.com";
  start();
  int32_t const id = add_message("sent");
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_column_value(id, "#relay", relay);
  }
  controller->save_now();
  stop();
  std::string const marker = ks::sent_marker_path(support, "anna%40example.com@smtp.example.com", id);
  ASSERT_TRUE(path::make_dir(path::parent(marker)));
  ASSERT_TRUE(path::set_content(marker, std::string()));

  start();
  EXPECT_EQ(controller->database->get_header_string(id, "#relay"), no_header_value);
  EXPECT_EQ(controller->database->get_header_string(id, "#relayed"), relay);
  controller->save_now();
  EXPECT_FALSE(path::exists(marker));
}

// The process died while the server had the data and had not answered it:
// the next start does not send the message again but asks the user.
TEST_F(started_controller_t, a_send_cut_short_after_its_data_is_not_sent_again_at_start)
{
  std::string const relay = "smtp://anna%40example.com@smtp.example.com";
  start();
  int32_t const id = add_message("in doubt");
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_column_value(id, "#relay", relay);
  }
  controller->save_now();
  stop();
  std::string const marker = ks::unconfirmed_marker_path(support, "anna%40example.com@smtp.example.com", id);
  ASSERT_TRUE(path::make_dir(path::parent(marker)));
  ASSERT_TRUE(path::set_content(marker, std::string()));

  start();
  EXPECT_EQ(controller->database->get_header_string(id, "#smtp-protocol-error"), ks::unconfirmed_send_error);
  EXPECT_EQ(controller->database->get_header_string(id, "#relay"), relay);
  controller->save_now();
  EXPECT_FALSE(path::exists(marker));
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// The blacklist keeps its entries as given and what else its file holds.
TEST_F(started_controller_t, the_blacklist_is_saved_with_the_other_managers)
{
  ASSERT_TRUE(plist::save(support + "Blacklist.plist",
    plist::dictionary_t{ { "addresses", plist::dictionary_t{ { "old@example.com", plist::dictionary_t() } } }, { "version", "2" } },
    plist::plist_format_xml));
  start();
  addresses::manager_t* const list = controller->get_blacklist_manager();
  ASSERT_EQ(list, controller->get_blacklist_manager());
  EXPECT_TRUE(list->contains("old@example.com"));
  list->add("Bob Example <Bob@Example.org>");
  list->remove("old@example.com");
  EXPECT_TRUE(controller->save_pending());
  stop();

  plist::dictionary_t const file = plist::load(support + "Blacklist.plist");
  EXPECT_EQ(file, (plist::dictionary_t{ { "addresses", plist::dictionary_t{ { "Bob Example <Bob@Example.org>", plist::dictionary_t() } } },
                    { "version", "2" } }));
}

} // namespace
} // namespace ks::test
