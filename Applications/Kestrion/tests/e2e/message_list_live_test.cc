// The message list of the messages window following the server: over the
// inbox of the binary's Dovecot account, a message delivered there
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

#include <toolkit/application_window.h>
#include <test_support/dovecot.h>

#include <QtTest/QSignalSpy>

#include <gmock/gmock.h>

#include <chrono>
#include <functional>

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
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(inbox);

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" }, { "frame", "{{40, 40}, {900, 560}}" } }, registry(),
    ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, 2s));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  mailboxes->select_mailboxes({ inbox });
  // As the window asks of a mailbox the user selects: its connection then waits in IDLE.
  inbox->fastSynchronize();
  auto* list = dynamic_cast<KsMessageListViewController*>(window->main_selection_controller());
  ASSERT_TRUE(list) << "the shipped layout's main list is the message list";
  ASSERT_TRUE(pump_both([&] { return list->message_list()->model()->rowCount() == 2; }, 5s));
  pump_both([] { return false; }, 1s);

  // Whatever happens below, the inbox is left as the other cases expect it.
  struct restore_t {
    std::function<void()> run;
    ~restore_t() { run(); }
  } const restore{ [&] {
    server->doveadm({ "expunge", "-u", user, "mailbox", "INBOX", "header", "Message-ID", "live-arrival@example.org" });
    pump_both([&] {
      inbox->fastSynchronize();
      pump_both([] { return false; }, 300ms);
      return inbox->numberOfMessages() == 2;
    }, 20s);
  } };

  // Delivered on the server: a row within a bounded time.
  size_t const reloads = list->reload_count();
  auto const delivered = std::chrono::steady_clock::now();
  server->add_message(user, "INBOX", message_text("Live arrival", "live-arrival@example.org", "Thu, 17 Dec 2026 09:00:00 +0000"), "S");
  bool const arrived = pump_both([&] {
    if(row_of_message_id(list, "<live-arrival@example.org>") >= 0)
      return true;
    // When the server's push has not come first, what a user's "Get Mail" does.
    if(std::chrono::steady_clock::now() - delivered > 10s)
      inbox->fastSynchronize();
    return false;
  }, 30s);
  ASSERT_TRUE(arrived) << "the delivered message did not appear";
  std::fprintf(stderr, "Note: the delivered message had its row after %.2f s\n",
    std::chrono::duration<double>(std::chrono::steady_clock::now() - delivered).count());
  EXPECT_GE(list->reload_count(), reloads + 1);

  // A flag changed on the server redraws its row, without a reload.
  int const welcome_row = row_of_message_id(list, "<welcome@example.org>");
  ASSERT_GE(welcome_row, 0);
  KsMessageRef const welcome = list->message_list()->model()->messageAtRow(welcome_row);
  ASSERT_TRUE(welcome);
  bool const was_flagged = welcome->flag();
  char const* const change = was_flagged ? "remove" : "add";
  char const* const back = was_flagged ? "add" : "remove";
  QSignalSpy redraws(list->message_list()->model(), &QAbstractItemModel::dataChanged);
  size_t const before_flag = list->reload_count();
  auto const flagging = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->doveadm({ "flags", change, "-u", user, "\\Flagged", "mailbox", "INBOX", "header", "Message-ID", "welcome@example.org" }));
  bool const flagged = pump_both([&] {
    if(welcome->flag() != was_flagged && !redraws.isEmpty())
      return true;
    if(std::chrono::steady_clock::now() - flagging > 10s)
      inbox->fastSynchronize();
    return false;
  }, 30s);
  EXPECT_TRUE(flagged) << "the flag did not reach the row";
  std::fprintf(stderr, "Note: the flag reached its row after %.2f s\n",
    std::chrono::duration<double>(std::chrono::steady_clock::now() - flagging).count());
  int const flagged_row = row_of_message_id(list, "<welcome@example.org>");
  bool row_redrawn = false;
  for(QList<QVariant> const& signal : redraws)
    row_redrawn = row_redrawn || (signal.at(0).toModelIndex().row() <= flagged_row && signal.at(1).toModelIndex().row() >= flagged_row);
  EXPECT_TRUE(row_redrawn);
  EXPECT_EQ(list->reload_count(), before_flag) << "a flag change moves no row";
  server->doveadm({ "flags", back, "-u", user, "\\Flagged", "mailbox", "INBOX", "header", "Message-ID", "welcome@example.org" });
  pump_both([&] {
    if(welcome->flag() == was_flagged)
      return true;
    inbox->fastSynchronize();
    pump_both([] { return false; }, 300ms);
    return false;
  }, 20s);

  // The selected message expunged on the server: it leaves the list, and
  // the message that took its place is selected.
  int const arrival_row = row_of_message_id(list, "<live-arrival@example.org>");
  ASSERT_GE(arrival_row, 0);
  KsMessageListModel* const model = list->message_list()->model();
  int32_t const arrival = model->idAtRow(arrival_row);
  int32_t const successor = arrival_row + 1 < model->rowCount() ? model->idAtRow(arrival_row + 1) : model->idAtRow(arrival_row - 1);
  list->set_selected_body_part_ids({ arrival });
  ASSERT_TRUE(pump_both([&] { return list->number_of_selected_body_parts() == 1; }, 2s));
  auto const expunging = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->doveadm({ "expunge", "-u", user, "mailbox", "INBOX", "header", "Message-ID", "live-arrival@example.org" }));
  bool const removed = pump_both([&] {
    if(row_of_message_id(list, "<live-arrival@example.org>") < 0)
      return true;
    if(std::chrono::steady_clock::now() - expunging > 10s)
      inbox->fastSynchronize();
    return false;
  }, 30s);
  ASSERT_TRUE(removed) << "the expunged message stayed in the list";
  pump_both([] { return false; }, 100ms);
  EXPECT_EQ(model->rowCount(), 2);
  EXPECT_THAT(selected(list), testing::ElementsAre(successor));
}

} // namespace
} // namespace ks::test::e2e
