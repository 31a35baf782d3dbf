// The message list of the messages window following the server: over a
// mailbox of the binary's Dovecot account, a message delivered there
// appears as a row within a bounded time, a flag set with doveadm redraws
// its row, and a message expunged there leaves the list with the selection
// moved to the message that took its place.
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/message_list_view_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>

#include <message_list/message_list.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>

#include <test_support/dovecot.h>

#include <QtTest/QSignalSpy>

#include <gmock/gmock.h>

#include <chrono>

namespace ks::test::e2e {
namespace {

using namespace std::chrono_literals;

std::string message_text(std::string const& subject, std::string const& id, std::string const& date)
{
  return "From: carla@example.org\nSubject: " + subject + "\nDate: " + date + "\nMessage-ID: <" + id + ">\n\n" + subject + ".\n";
}

int row_of_message_id(KsMessageListViewController* list, std::string const& message_id)
{
  KsMessageListModel* const model = list->message_list()->model();
  for(int row = 0; row < model->rowCount(); ++row)
    if(KsMessageRef const message = model->messageAtRow(row); message && message->value("message-id").toStdString() == message_id)
      return row;
  return -1;
}

std::vector<int32_t> selected(KsMessageListViewController* list)
{
  return std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end());
}

TEST_F(e2e_test, the_list_follows_arrivals_flags_and_deletions_on_the_server)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  dovecot_t* const server = dovecot_t::shared();
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const mailbox_url = session().account_url + "/Live";
  // A mailbox of its own, so the inbox other cases count stays as it is.
  server->add_message(user, "Live", message_text("Live one", "live-1@example.org", "Mon, 14 Dec 2026 09:00:00 +0000"));
  server->add_message(user, "Live", message_text("Live two", "live-2@example.org", "Tue, 15 Dec 2026 09:00:00 +0000"), "S");
  server->add_message(user, "Live", message_text("Live three", "live-3@example.org", "Wed, 16 Dec 2026 09:00:00 +0000"), "S");
  KsController::controller()->imap_manager()->synchronize(session().account_url, false, true);
  auto live = [&] { return KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(mailbox_url)); };
  ASSERT_TRUE(pump_both([&] { return live() && live()->numberOfMessages() == 3; }, 60s)) << "the new mailbox did not synchronise";

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" }, { "frame", "{{40, 40}, {900, 560}}" } }, registry(),
    ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, 2s));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  mailboxes->select_mailboxes({ live() });
  // As the window asks of a mailbox the user selects: its connection then waits in IDLE.
  live()->fastSynchronize();
  auto* list = dynamic_cast<KsMessageListViewController*>(window->main_selection_controller());
  ASSERT_TRUE(list) << "the shipped layout's main list is the message list";
  ASSERT_TRUE(pump_both([&] { return list->message_list()->model()->rowCount() == 3; }, 5s));

  // Delivered on the server: a row within a bounded time, the list reloaded once for it.
  size_t const reloads = list->reload_count();
  auto const delivered = std::chrono::steady_clock::now();
  server->add_message(user, "Live", message_text("Live four", "live-4@example.org", "Thu, 17 Dec 2026 09:00:00 +0000"), "S");
  bool const arrived = pump_both([&] {
    if(row_of_message_id(list, "<live-4@example.org>") >= 0)
      return true;
    // The account's own schedule is minutes; a user's "Get Mail" is what
    // the bound measures when the server's push did not come first.
    if(std::chrono::steady_clock::now() - delivered > 10s)
      live()->fastSynchronize();
    return false;
  }, 30s);
  ASSERT_TRUE(arrived) << "the delivered message did not appear";
  std::fprintf(stderr, "Note: the delivered message had its row after %.2f s\n",
    std::chrono::duration<double>(std::chrono::steady_clock::now() - delivered).count());
  EXPECT_GE(list->reload_count(), reloads + 1);

  // A flag set on the server redraws its row, without a reload.
  int const one = row_of_message_id(list, "<live-1@example.org>");
  ASSERT_GE(one, 0);
  KsMessageRef const first = list->message_list()->model()->messageAtRow(one);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->flag());
  QSignalSpy redraws(list->message_list()->model(), &QAbstractItemModel::dataChanged);
  size_t const before_flag = list->reload_count();
  ASSERT_TRUE(server->doveadm({ "flags", "add", "-u", user, "\\Flagged", "mailbox", "Live", "header", "Message-ID", "live-1@example.org" }));
  bool const flagged = pump_both([&] {
    if(first->flag() && !redraws.isEmpty())
      return true;
    live()->fastSynchronize();
    pump_both([] { return false; }, 500ms);
    return false;
  }, 30s);
  ASSERT_TRUE(flagged) << "the flag did not reach the row";
  bool row_redrawn = false;
  for(QList<QVariant> const& signal : redraws)
    row_redrawn = row_redrawn || (signal.at(0).toModelIndex().row() <= row_of_message_id(list, "<live-1@example.org>")
      && signal.at(1).toModelIndex().row() >= row_of_message_id(list, "<live-1@example.org>"));
  EXPECT_TRUE(row_redrawn);
  EXPECT_EQ(list->reload_count(), before_flag) << "a flag change moves no row";

  // The selected message expunged on the server: it leaves the list, and
  // the message that took its place is selected.
  int const two = row_of_message_id(list, "<live-2@example.org>");
  ASSERT_GE(two, 0);
  int32_t const two_id = list->message_list()->model()->idAtRow(two);
  int32_t const successor = list->message_list()->model()->idAtRow(two + 1);
  ASSERT_NE(successor, 0);
  list->set_selected_body_part_ids({ two_id });
  ASSERT_TRUE(pump_both([&] { return list->number_of_selected_body_parts() == 1; }, 2s));
  ASSERT_TRUE(server->doveadm({ "expunge", "-u", user, "mailbox", "Live", "header", "Message-ID", "live-2@example.org" }));
  bool const removed = pump_both([&] {
    if(row_of_message_id(list, "<live-2@example.org>") < 0)
      return true;
    live()->fastSynchronize();
    pump_both([] { return false; }, 500ms);
    return false;
  }, 30s);
  ASSERT_TRUE(removed) << "the expunged message stayed in the list";
  pump_both([] { return false; }, 100ms);
  EXPECT_EQ(list->message_list()->model()->rowCount(), 3);
  EXPECT_THAT(selected(list), testing::ElementsAre(successor));

}

} // namespace
} // namespace ks::test::e2e
