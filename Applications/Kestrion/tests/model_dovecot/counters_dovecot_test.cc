// The shell's counters against a real Dovecot (loopback only): the shipped
// unread-inbox counter counts what the account's first synchronisation
// brought without announcing it, and of the mail that arrives afterwards
// only the unread message makes a notification and raises the count on the
// launcher; the message already read arrives silently. One binary with its
// own controller, so the server starts once. Every wait is bounded.
#include "dovecot_core.h"
#include "dovecot_test_main.h"

#include <shell/application_icon_controller.h>
#include <shell/counter.h>

#include <model/mailbox_manager.h>

#include <accounts/imap_account_manager.h>
#include <rules/notification_actions.h>
#include <rules/scripts_manager.h>
#include <store/database.h>

#include <toolkit/application_icon.h>

#include <foundation/user_defaults.h>
#include <platform/main_loop.h>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of each posted content in order, so the test can check both how many notifications
// came and what they said. The fixed half second answers the duration query without touching a
// sound file.
struct recording_notifier_t : notifications::notifier_t {
  void post(notifications::content_t const& content) override { posted.push_back(content); }
  std::optional<double> sound_duration(std::string const&) override { return 0.5; }
  std::vector<notifications::content_t> posted;
};

// Counts by walking the whole current set of "$Msgs" and comparing each message's "#source" header
// with the full mailbox URL; a match adds 1, a mismatch 0. The waits below call it repeatedly,
// which stays cheap only because the account holds three messages at most.
std::size_t stored_in(std::string const& url)
{
  database_t& store = *KsController::database();
  std::size_t count = 0;
  for(int32_t const id : store.query_manager.query_for_query_string("$Msgs")->current_set())
    count += store.get_header_string(id, "#source") == url;
  return count;
}

TEST(counters_dovecot, new_unread_mail_of_the_inbox_is_counted_and_announced_once)
{
  KS_REQUIRE_DOVECOT(server);
  // The process id gives each run its own account name.
  std::string const user = "counters-" + std::to_string(::getpid());
  server->add_user(user, "correct horse");
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: Waiting\nMessage-ID: <waiting@example.org>\n\nOld.\n");

  // Declared outside the inner block, so the manager and the counters there are destroyed before
  // this object's destructor cleans up the core.
  dovecot_core_t const started(*server, user, "correct horse", "ks-counters-dovecot");
  ASSERT_TRUE(started.started());
  ks::controller_t* const core = started.core;
  rules::install_scripts_manager();
  core->init_scripts_manager();
  auto const notifier = std::make_shared<recording_notifier_t>();
  notifications::reset_sound_queue();
  std::shared_ptr<notifications::notifier_t> const previous = notifications::set_notifier(notifier);
  std::vector<std::optional<std::uint64_t>> launcher;
  VezApplicationIconController::shared().set_launcher_sink([&](std::optional<std::uint64_t> count) { launcher.push_back(count); });
  std::string const inbox = started.account_url + "/INBOX";
  ks::imap_account_manager_t* const accounts = core->imap_manager();
  {
    KsMailboxManager manager;
    manager.setup();
    KsApplicationIconController counters;
    // Fatal on a mismatch, because the next line takes front(), which is undefined on an empty
    // container.
    ASSERT_EQ(counters.counters().size(), 1u);
    KsCounter const& unread = *counters.counters().front();
    ASSERT_EQ(counters.scriptUUIDs().size(), 1u);

    accounts->synchronize("", false, false);
    // A stored message alone does not end the wait: the inbox must also have stopped being new, so
    // that the mail added later reaches a mailbox already past its first synchronisation.
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return stored_in(inbox) == 1 && !accounts->is_new_mailbox(inbox); }, 60s))
      << "the first synchronisation did not bring the inbox";
    // The condition is never true, so this runs the main loop for the full half second and gives a
    // late count or an unwanted notification time to show.
    vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);
    EXPECT_EQ(unread.count(), 1u);
    ASSERT_FALSE(launcher.empty());
    EXPECT_EQ(launcher.back(), std::optional<std::uint64_t>(1));
    EXPECT_TRUE(notifier->posted.empty()) << "the first synchronisation's mail is no news";

    server->add_message(user, "INBOX", "From: bob@example.org\nSubject: Fresh\nMessage-ID: <fresh@example.org>\n\nNew.\n");
    // "S" is the maildir flag for seen: this message raises the stored total but not the unread
    // count.
    server->add_message(user, "INBOX", "From: eve@example.org\nSubject: Seen elsewhere\nMessage-ID: <seen@example.org>\n\nRead.\n", "S");
    // Files put into the maildir behind Dovecot's back: a forced rescan
    // makes the watching session hear of them now.
    ASSERT_TRUE(server->doveadm({ "force-resync", "-u", user, "INBOX" }));
    bool arrived = false;
    // Up to six rounds of ten seconds, each asking for a new synchronisation; the first success
    // ends the loop.
    for(int attempt = 0; attempt < 6 && !arrived; ++attempt) {
      accounts->synchronize(started.account_url, false, true);
      // Three stored are the waiting message plus the two new ones. This only needs some
      // notification; that there is exactly one is checked after the pause below.
      arrived = vez::dispatch::main_loop::pump_until([&] { return stored_in(inbox) == 3 && !notifier->posted.empty(); }, 10s);
    }
    ASSERT_TRUE(arrived) << stored_in(inbox) << " stored, " << notifier->posted.size() << " notified";
    vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);
    ASSERT_EQ(notifier->posted.size(), 1u);
    EXPECT_NE(notifier->posted[0].body.find("Fresh"), std::string::npos) << notifier->posted[0].body;
    // The notification carries the bare mailbox name, not the full URL held in `inbox`.
    EXPECT_EQ(std::get<std::string>(notifier->posted[0].user_info.at("mailboxUUID")), "INBOX");
    // Waiting and Fresh make two; the read message is left out.
    EXPECT_EQ(unread.count(), 2u);
    EXPECT_EQ(launcher.back(), std::optional<std::uint64_t>(2));
    manager.exitCleanup();
  }
  VezApplicationIconController::shared().set_launcher_sink({});
  notifications::set_notifier(previous);
}

} // namespace
} // namespace ks::test

int main(int argc, char** argv)
{
  return ks::test::run_dovecot_tests<QApplication>(argc, argv);
}
