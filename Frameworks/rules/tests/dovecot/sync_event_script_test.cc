// An event script after a real synchronisation: the controller synchronises
// an account from Dovecot, raises "account.synchronized" with the new
// messages, and the scripts manager performs the script's action on those
// its select query chooses.
#include "scripts_controller.h"

#include <controller/controller.h>

#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

std::string note(int n)
{
  return "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\nSubject: Note " + std::to_string(n) + "\r\nMessage-ID: <rules"
    + std::to_string(n) + "@example.org>\r\n\r\nHello " + std::to_string(n) + ".\r\n";
}

TEST(rules_dovecot, an_event_script_acts_on_the_messages_a_synchronisation_brought)
{
  KS_REQUIRE_DOVECOT(server);
  ks::test::temp_home_t const home;
  std::string const support = ks::test::make_memory_temp_dir("ks-rules-sync") + "/";
  vez::application_t::set_support_path(support);
  std::string const user = "rules-sync";
  server->add_user(user, "correct horse");
  server->add_message(user, "INBOX", note(1), "");
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ plist::dictionary_t{
    { "serverURL", "imap://" + user + "@127.0.0.1" }, { "portSelection", "manual" }, { "port", std::to_string(server->imap_port()) } } } } },
    plist::plist_format_xml));

  auto controller = rules_test::start_scripts_controller(support, server->ca_file(), "correct horse");
  auto* const scripts = dynamic_cast<scripts::manager_t*>(controller->scripts_manager.get());
  ASSERT_NE(scripts, nullptr);
  EXPECT_FALSE(scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } },
    { "select", "subject = 'Note 2'" },
    { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "$Counted" } } } } } }).is_null());

  ks::imap_account_manager_t* const manager = controller->imap_manager();
  ASSERT_NE(manager, nullptr);
  auto const listener = std::make_shared<rules_test::synchronisations_t>();
  manager->source_callbacks.insert(listener);
  database_t& store = *controller->database;
  // The first pass brings what was there before: no news. The second one
  // brings two new messages.
  auto synchronise = [&](size_t messages) {
    listener->urls.clear();
    manager->synchronize("", false, false);
    return vez::dispatch::main_loop::pump_until([&] {
      return !listener->urls.empty() && store.msgs->current_set().size() >= messages;
    }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(synchronise(1));
  server->add_message(user, "INBOX", note(2), "");
  server->add_message(user, "INBOX", note(3), "");
  // A file put into a maildir folder behind Dovecot's back can stay unseen
  // by the session watching it: one renamed in just after Dovecot had read
  // the folder stayed out of the NOOPs that followed and of a minute of IDLE.
  // A forced rescan reads the folder now, and the watching session hears of
  // what it found.
  ASSERT_TRUE(server->doveadm({ "force-resync", "-u", user, "INBOX" }));
  ASSERT_TRUE(synchronise(3));
  manager->source_callbacks.erase(listener);
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(200));

  size_t counted = 0;
  for(int32_t const id : store.msgs->current_set())
  {
    bool const flagged = controller->get_flag_state(id, "$Counted");
    EXPECT_EQ(flagged, store.get_header_string(id, "subject") == "Note 2") << store.get_header_string(id, "subject");
    counted += flagged;
  }
  EXPECT_EQ(counted, 1u);

  rules_test::stop_scripts_controller(controller, support);
}

} // namespace
